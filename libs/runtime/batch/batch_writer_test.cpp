/*
 * Drives the batch operations against a project on disk and checks the JSON views, the files, the
 * receipt and the intents left behind. The usual path is a preview, whose view is then handed back
 * to accept as proof of what was reviewed. Failures come at two levels: a false result is a
 * refusal with no view, while a true result with a false `completion` is a failure recorded after
 * the receipt, with a view that shows pending recovery. Tests that reach the second state go on to
 * recover the batch under the same key.
 */
#include "runtime/batch/batch_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/error_details.hpp"
#include "core/json/value.hpp"
#include "runtime/testing/batch_project.hpp"
#include "source/reviews/content_reviews.hpp"

namespace kiv::runtime::batch {
namespace writer_test {

namespace fs = std::filesystem;
using core::Json;
using testing::decision_text;
using testing::read_file;

// Lives in the nested `writer_test` namespace because `kiv::runtime::batch` already declares a
// struct of this name, the one the operations are instantiated for. Inside these tests the fixture
// hides it.
class BatchWriter : public testing::BatchProject {};

TEST_F(BatchWriter, AcceptWritesEveryFileThenReplaysAndInspects) {
  const BatchRequest batch = three_files();
  auto previewed = preview(batch);
  ASSERT_TRUE(previewed) << previewed.error().display();
  EXPECT_EQ(previewed->view["status"], "preview");
  ASSERT_EQ(previewed->view["preview"]["files"].size(), 3u);
  // The batch directory is named by the hash of the project id and the key, so its absence shows
  // that a preview leaves no receipt behind.
  EXPECT_FALSE(
      fs::exists(project.root() / ".kiv" / "mutations" / *request_identity_hash(project_id, "batch-1")));

  auto accepted = accept(batch, previewed->view);
  ASSERT_TRUE(accepted) << accepted.error().display();
  ASSERT_TRUE(accepted->completion) << accepted->view.dump();
  const Json& view = accepted->view;
  EXPECT_EQ(view["status"], "completed");
  EXPECT_EQ(view["write_outcome"], "applied");
  // Entries are positions in the plan's file list, not paths: 0 is work.yaml, 1 is adr/0001.md and
  // 2 is adr/0002.md.
  EXPECT_EQ(view["applied_files"], Json::array({0, 1, 2}));
  EXPECT_EQ(view["file_total"], 3);
  EXPECT_EQ(view["filesystem_atomic"], false);
  EXPECT_EQ(view["source_write_performed"], true);
  EXPECT_EQ(view["outcomes"].size(), 3u);
  EXPECT_TRUE(intents().empty());
  EXPECT_NE(read_file(project.root() / "work.yaml").find("A renamed"), std::string::npos);
  EXPECT_EQ(read_file(project.root() / "adr/0002.md"), decision_text(2, "accepted", "It is quicker."));
  EXPECT_EQ(source("adr/0001.md").fingerprint,
            previewed->view["preview"]["plan"]["files"][1]["after_fingerprint"]);

  // A replay writes nothing and answers with the recorded outcome.
  const std::string ledger = read_file(project.root() / "work.yaml");
  // The same preview is accepted again although the files now hold their after texts. The recorded
  // key decides the answer, so a caller that lost the first reply can repeat the call.
  auto replayed = accept(batch, previewed->view);
  ASSERT_TRUE(replayed && replayed->completion);
  EXPECT_EQ(replayed->view["already_recorded"], true);
  EXPECT_EQ(replayed->view["source_write_performed"], false);
  EXPECT_EQ(read_file(project.root() / "work.yaml"), ledger);

  // Only the reason differs, yet the key is refused, and already at preview: a key is bound to the
  // whole request and not just to its file changes.
  BatchRequest other = batch;
  other.reason = "Another reason";
  auto refused = preview(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "batch key already belongs to different content or actor");

  auto inspected = inspect_batch(project.store, project.root(), "batch-1");
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->view["found"], true);
  EXPECT_EQ(inspected->view["current_sources"], Json::array({"after", "after", "after"}));
  // For inspect an unknown key is an ordinary answer, `found` false with `ok` true; recover treats
  // the same case as an error.
  auto unknown = inspect_batch(project.store, project.root(), "never");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->view["found"], false);
  EXPECT_EQ(unknown->view["ok"], true);
}

// A document edit of a batch that leaves a reviewed line as it was: the new text
// takes the review with it, archived before the batch's refresh reads it.
TEST_F(BatchWriter, AReviewedDocumentKeepsItsReviewThroughABatch) {
  // The indented line is what the review has to cover. The batch below edits only the sentence
  // above it, so the reviewed line itself stays the same.
  const std::string reviewed =
      decision_text(3, "accepted", "Read it:\n\n    secret := os.Getenv(\"APP_SECRET\")");
  project.write("adr/0003.md", reviewed);
  auto draft = source::reviews::review_file(project.root(), "adr/0003.md");
  ASSERT_TRUE(draft) << draft.error().display();
  draft->reviewer = "ana";
  draft->reviewed_at = 1700000000000;
  // Each finding of the draft gets its own decision, tied to it by id, before the review is
  // recorded.
  for (const auto& f : draft->assessment.findings) draft->decisions.push_back({f.id, "a public example"});
  ASSERT_TRUE(source::reviews::record_review(project.root(), *draft));
  refresh();
  const auto s = source("adr/0003.md");
  const BatchRequest batch =
      request({ledger_change({set_title("A", "A renamed")}),
               {RelatedChange::Document{
                   s.id, s.fingerprint, {document::DocumentEdit::Fragment{"Read it:", "Read it so:"}}}}});
  auto previewed = preview(batch);
  ASSERT_TRUE(previewed) << previewed.error().display();
  auto accepted = accept(batch, previewed->view);
  ASSERT_TRUE(accepted) << accepted.error().display();
  ASSERT_TRUE(accepted->completion) << accepted->view.dump();
  EXPECT_EQ(accepted->view["status"], "completed");
  EXPECT_NE(read_file(project.root() / "adr/0003.md").find("Read it so:"), std::string::npos);
  // The review was recorded for the old text, so this passes only if the batch carried it over to
  // the text it wrote.
  EXPECT_TRUE(source::reviews::review_source(project.root(), "adr/0003.md", 1 << 20));
  refresh();
}

TEST_F(BatchWriter, AcceptRequiresTheExactReviewedPreviewAndRevision) {
  const BatchRequest batch = three_files();
  auto previewed = preview(batch);
  ASSERT_TRUE(previewed);
  const std::string fingerprint = previewed->view["preview"]["fingerprint"];
  const uint64_t at = previewed->view["project_revision"];
  struct Case {
    const char* name;
    std::optional<std::string> fingerprint;
    std::optional<uint64_t> revision;
  };
  // Each row spoils one half of the pair: the revision is left out, the fingerprint is left out,
  // or a well-formed fingerprint names another preview. All three get the same message, so a
  // caller can't tell from it which half was wrong.
  for (const Case& c : {Case{"no revision", fingerprint, std::nullopt}, Case{"no preview", std::nullopt, at},
                        Case{"another preview", "sha256:" + std::string(64, '0'), at}}) {
    SCOPED_TRACE(c.name);
    auto refused =
        preview_or_apply_batch(project.store, project.root(), batch, true, c.fingerprint, c.revision);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "batch acceptance requires the exact reviewed preview and revision");
  }
  // With `accept` false a given revision is still compared, so a preview against a revision other
  // than the current one is a RevisionConflict too.
  auto stale = preview_or_apply_batch(project.store, project.root(), batch, false, std::nullopt, at + 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, core::ErrorKind::RevisionConflict);
  // No refusal above may leave a batch directory, or the key would be taken by a batch that was
  // never accepted.
  EXPECT_FALSE(
      fs::exists(project.root() / ".kiv" / "mutations" / *request_identity_hash(project_id, "batch-1")));
}

TEST_F(BatchWriter, PlanningRefusesWholeBatches) {
  // One more than the limit of 100. The entries all name the same document, so the expected
  // message also shows that the count is checked before duplicates are.
  std::vector<RelatedChange> many(101, document_edit("adr/0001.md", decision_text(1, "accepted", "x")));
  struct Case {
    const char* name;
    BatchRequest request;
    std::string message;
  };
  // Every row is refused as a whole at preview with its exact message. The fixture's ledger has B
  // depending on A, which the archive row relies on, and a reason of one space counts as blank.
  const Case cases[] = {
      {"no changes", request({}), "related batch requires 1..100 changes"},
      {"101 changes", request(many), "related batch requires 1..100 changes"},
      {"two ledgers", request({ledger_change({set_title("A", "x")}), ledger_change({set_title("B", "y")})}),
       "a related batch supports one ledger plus associated documents"},
      {"archived dependency",
       request({ledger_change({{source::ledger_batch::ArchiveOperation{.target = "A", .archived = true}}})}),
       "B still depends on archived A; remove that dependency or explicitly archive its dependent in the "
       "same "
       "batch"},
      {"one file twice",
       request({document_edit("adr/0001.md", decision_text(1, "accepted", "x")),
                document_edit("adr/0001.md", decision_text(1, "accepted", "y"))}),
       "each source/path may occur only once in a related batch; finish its content edit before reviewing "
       "adoption"},
      {"blank reason", request({document_edit("adr/0001.md", "x")}, "k", " "),
       "batch requires version 1 and a bounded reason"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = preview(c.request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, c.message);
  }
  // Archiving the dependent in the same batch passes.
  auto both = preview(
      request({ledger_change({{source::ledger_batch::ArchiveOperation{.target = "A", .archived = true}},
                              {source::ledger_batch::ArchiveOperation{.target = "B", .archived = true}}})}));
  // A is archived ahead of its dependent B in the list, so the dependency rule has to look at the
  // ledger after both operations; a check after each one would refuse the first.
  EXPECT_TRUE(both) << both.error().display();
}

TEST_F(BatchWriter, SixtySupersedingAdoptionsExceedTheFileBudget) {
  std::vector<RelatedChange> changes;
  // Runs from 10 to 69, giving 60 pairs: ADR-10 to ADR-69 are accepted and ADR-110 to ADR-169
  // proposed, so no id meets another or the low-numbered documents used elsewhere.
  for (int n = 10; n < 70; ++n) {
    project.write("adr/old-" + std::to_string(n) + ".md", decision_text(n, "accepted"));
    project.write("adr/new-" + std::to_string(n) + ".md", decision_text(n + 100, "proposed"));
  }
  // The new files have to be indexed first, since the changes below need their source ids and
  // fingerprints.
  refresh();
  for (int n = 10; n < 70; ++n) {
    const auto old_source = source("adr/old-" + std::to_string(n) + ".md");
    const auto new_source = source("adr/new-" + std::to_string(n) + ".md");
    changes.push_back({RelatedChange::Adopt{
        .candidate = {new_source.id, "ADR-" + std::to_string(n + 100), new_source.fingerprint},
        .supersedes =
            core::DocumentVersion{old_source.id, "ADR-" + std::to_string(n), old_source.fingerprint}}});
  }
  // A single adoption that supersedes a document plans two files, the candidate and the old one.
  // The full request therefore has 60 changes, under the limit of 100, but 120 files, and it is
  // the budget that stops it.
  std::vector<RelatedChange> one(changes.begin(), changes.begin() + 1);
  auto single = preview(request(one));
  ASSERT_TRUE(single) << single.error().display();
  EXPECT_EQ(single->view["preview"]["files"].size(), 2u);
  auto refused = preview(request(changes));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::BudgetExceeded);
  const auto* details = refused.error().details<core::BudgetExceededDetails>();
  ASSERT_NE(details, nullptr);
  // 64 * 1024 * 1024 bytes, or 64 MiB.
  EXPECT_EQ(details->budget, 67108864u);
}

TEST_F(BatchWriter, EqualTextsEndWithoutChangeOrIntents) {
  // Both edits give the text the documents already have, so the batch ends as a success that is
  // terminal but has no applied files.
  const BatchRequest batch = request({document_edit("adr/0001.md", decision_text(1, "accepted")),
                                      document_edit("adr/0002.md", decision_text(2, "accepted"))});
  auto previewed = preview(batch);
  ASSERT_TRUE(previewed) << previewed.error().display();
  auto accepted = accept(batch, previewed->view);
  ASSERT_TRUE(accepted && accepted->completion)
      << (accepted ? accepted->view.dump() : accepted.error().display());
  EXPECT_EQ(accepted->view["status"], "no_change");
  EXPECT_EQ(accepted->view["write_outcome"], "no_change");
  EXPECT_EQ(accepted->view["source_write_performed"], false);
  EXPECT_EQ(accepted->view["applied_files"], Json::array());
  EXPECT_EQ(accepted->view["filesystem_atomic"], false);
  EXPECT_TRUE(intents().empty());
}

TEST_F(BatchWriter, ReadOnlyFileStopsBeforeIntentsAndRecoverFinishes) {
  const BatchRequest batch = three_files();
  auto previewed = preview(batch);
  ASSERT_TRUE(previewed);
  ::chmod((project.root() / "adr/0002.md").c_str(), 0444);
  auto stopped = accept(batch, previewed->view);
  ::chmod((project.root() / "adr/0002.md").c_str(), 0644);
  // The file mode is restored before this first assertion, because a failing ASSERT returns from
  // the test at once.
  ASSERT_TRUE(stopped) << stopped.error().display();
  ASSERT_FALSE(stopped->completion);
  EXPECT_EQ(stopped->completion.error().text, "batch destination is read-only");
  EXPECT_EQ(stopped->view["status"], "pending_recovery");
  // adr/0002.md is the last file of the plan, yet the batch is still `prepared` and holds no
  // intents: destinations are checked before any source is taken.
  EXPECT_EQ(stopped->view["phase"], "prepared");
  EXPECT_TRUE(intents().empty());

  // Accepting again does not resume a pending batch, even now that the file is writable; only
  // recover does.
  auto replay = accept(batch, previewed->view);
  ASSERT_TRUE(replay);
  ASSERT_FALSE(replay->completion);
  EXPECT_EQ(replay->completion.error().text, "explicitly recover the pending batch");

  // A revision that is not the current one fails inside `completion`, since the receipt exists,
  // and the batch stays pending for the next call.
  auto old = recover_batch(project.store, project.root(), "batch-1", revision() + 7);
  ASSERT_TRUE(old);
  ASSERT_FALSE(old->completion);
  EXPECT_EQ(old->completion.error().kind, core::ErrorKind::RevisionConflict);

  auto recovered = recover_batch(project.store, project.root(), "batch-1", revision());
  ASSERT_TRUE(recovered);
  ASSERT_TRUE(recovered->completion) << recovered->view.dump();
  EXPECT_EQ(recovered->view["status"], "completed");
  EXPECT_EQ(recovered->view["applied_files"], Json::array({0, 1, 2}));
  EXPECT_TRUE(intents().empty());
  // The batch is terminal now, so a second recover replays the recorded outcome.
  auto again = recover_batch(project.store, project.root(), "batch-1", revision());
  ASSERT_TRUE(again && again->completion);
  EXPECT_EQ(again->view["already_recorded"], true);
  auto missing = recover_batch(project.store, project.root(), "never", revision());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "batch receipt");
}

// A document outside the batch broken once the batch's files are written: the refresh after them
// reports that document, and the batch waits as applied until a recover finds the index whole.
TEST_F(BatchWriter, StaleReindexLeavesTheBatchAppliedUntilRecoverCompletesIt) {
  const BatchRequest batch = three_files();
  auto previewed = preview(batch);
  ASSERT_TRUE(previewed) << previewed.error().display();
  const std::string third = read_file(project.root() / "adr/0003.md");
  // The bracket in the front matter is never closed, so the YAML can't be parsed. The document is
  // not part of the batch, which keeps the batch's own files correct.
  const auto break_third = [&] { project.write("adr/0003.md", "---\nid: [ADR-3\n---\n# Broken\n"); };

  // The lambda is called on the spot so that the hook is destroyed with its scope. If it lived on,
  // a later recover could run it and break the document again after its repair.
  auto stale = [&] {
    ScopedBeforeReindexForTesting hook(break_third);
    return accept(batch, previewed->view);
  }();
  ASSERT_TRUE(stale) << stale.error().display();
  ASSERT_FALSE(stale->completion) << stale->view.dump();
  EXPECT_EQ(stale->completion.error().kind, core::ErrorKind::SourceStale);
  EXPECT_EQ(stale->completion.error().text, "batch files were written but indexing requires recovery");
  const Json& view = stale->view;
  EXPECT_EQ(view["ok"], false);
  EXPECT_EQ(view["status"], "pending_recovery");
  EXPECT_EQ(view["phase"], "applied");
  EXPECT_EQ(view["write_outcome"], "pending_recovery");
  EXPECT_EQ(view["applied_files"], Json::array({0, 1, 2}));
  // True even though all three files are written, because the batch as a whole is not finished.
  EXPECT_EQ(view["partial_apply"], true);
  EXPECT_EQ(view["source_write_performed"], true);
  EXPECT_EQ(view["error"]["code"], "SourceStale");
  EXPECT_EQ(view["error"]["message"],
            "source is stale: batch files were written but indexing requires recovery");
  // Every source of the batch stays held by its intent for the recover.
  auto plan = core::codec::read<Plan>(previewed->view["preview"]["plan"]);
  ASSERT_TRUE(plan) << plan.error().display();
  const std::vector<std::string> held = intents();
  // Compared with the number of lock names and not of files, as there is one intent beside each
  // lock.
  EXPECT_EQ(held.size(), build_lock_names(plan->files).size());

  const fs::path area = project.root() / ".kiv" / "mutations" / *request_identity_hash(project_id, "batch-1");
  auto receipt = core::codec::read_text<Receipt>(read_file(area / "receipt.json"));
  ASSERT_TRUE(receipt) << receipt.error().display();
  // Read from disk, since a later recover has only the receipt to tell it that writing is done and
  // indexing is left.
  EXPECT_EQ(receipt->phase, "applied");
  EXPECT_EQ(receipt->applied_files, (std::vector<uint64_t>{0, 1, 2}));
  auto inspected = inspect_batch(project.store, project.root(), "batch-1");
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->view["phase"], "applied");
  EXPECT_EQ(inspected->view["current_sources"], Json::array({"after", "after", "after"}));

  // Replacing a file by renaming a new one over it changes its inode, which a comparison of
  // contents would miss. Equal inodes before and after recovery show that no file was replaced
  // again.
  const auto inodes = [&] {
    std::vector<ino_t> found;
    for (const char* file : {"work.yaml", "adr/0001.md", "adr/0002.md"}) {
      struct stat st {};
      EXPECT_EQ(::stat((project.root() / file).c_str(), &st), 0) << file;
      found.push_back(st.st_ino);
    }
    return found;
  };
  const std::vector<ino_t> written = inodes();
  // While the index stays incomplete a recover leaves the batch where it was.
  auto still = recover_batch(project.store, project.root(), "batch-1", revision());
  ASSERT_TRUE(still);
  ASSERT_FALSE(still->completion);
  EXPECT_EQ(still->completion.error().text, "batch files were written but indexing requires recovery");
  EXPECT_EQ(still->view["source_write_performed"], false);
  // A failed recover must keep the intents, or another writer could change the sources while the
  // batch is still open.
  EXPECT_EQ(intents(), held);

  project.write("adr/0003.md", third);
  auto recovered = recover_batch(project.store, project.root(), "batch-1", revision());
  ASSERT_TRUE(recovered);
  ASSERT_TRUE(recovered->completion) << recovered->view.dump();
  EXPECT_EQ(recovered->view["status"], "completed");
  EXPECT_EQ(recovered->view["applied_files"], Json::array({0, 1, 2}));
  // Tells about this call only: recover found the files with their after texts and had just the
  // indexing to finish, while `applied_files` still lists what the batch wrote.
  EXPECT_EQ(recovered->view["source_write_performed"], false);
  EXPECT_TRUE(intents().empty());
  EXPECT_EQ(inodes(), written);
  EXPECT_EQ(source("adr/0001.md").fingerprint,
            previewed->view["preview"]["plan"]["files"][1]["after_fingerprint"]);
}

TEST_F(BatchWriter, IntentsBelongToOneOwner) {
  const BatchRequest batch = three_files();
  auto previewed = preview(batch);
  ASSERT_TRUE(previewed);
  auto plan = core::codec::read<Plan>(previewed->view["preview"]["plan"]);
  ASSERT_TRUE(plan) << plan.error().display();
  // The last lock is chosen so that the names before it are free and the conflict is met at the
  // end of the list.
  const std::string lock = build_lock_names(plan->files).back();
  // Cuts the five characters of `.lock` and adds `.intent`, so `x.lock` gives `x.intent` in the
  // same directory.
  const fs::path foreign =
      project.root() / ".kiv" / "mutations" / (lock.substr(0, lock.size() - 5) + ".intent");
  fs::create_directories(foreign.parent_path());
  project.write(fs::relative(foreign, project.root()).string(), "batch-someone-else");
  auto taken = acquire_source_intents(project.root(), plan->files, "batch-mine");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text, "another batch owns the source intent");
  auto released = release_source_intents(project.root(), plan->files, "batch-mine");
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().text, "batch cannot release another owner's intent");
  // Neither the failed acquire nor the failed release may touch the other owner's file.
  EXPECT_EQ(read_file(foreign), "batch-someone-else");
  fs::remove(foreign);
  // With the foreign intent gone, release succeeds although that lock has no intent at all, and
  // whatever the refused acquire had taken is gone afterwards.
  ASSERT_TRUE(release_source_intents(project.root(), plan->files, "batch-mine"));
  EXPECT_TRUE(intents().empty());
}

TEST_F(BatchWriter, ReceiptOutsideItsBindingIsRefused) {
  const BatchRequest batch = three_files();
  auto previewed = preview(batch);
  ASSERT_TRUE(previewed);
  auto accepted = accept(batch, previewed->view);
  ASSERT_TRUE(accepted && accepted->completion);
  const fs::path path =
      project.root() / ".kiv" / "mutations" / *request_identity_hash(project_id, "batch-1") / "receipt.json";
  auto receipt = core::codec::read_text<Receipt>(read_file(path));
  ASSERT_TRUE(receipt);
  while (receipt->plan.files.size() < 101) receipt->plan.files.push_back(receipt->plan.files.front());
  // Recomputed so that the padded plan of 101 files agrees with its own fingerprint; otherwise the
  // refusal could be due to a mere mismatch between the two.
  receipt->fingerprint = plan_fingerprint(receipt->plan);
  project.write(fs::relative(path, project.root()).string(), core::codec::to_pretty_text(*receipt));
  auto refused = load_batch_receipt(project.root(), project_id, "batch-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "batch receipt differs from its bound project, request or version");
}

}  // namespace writer_test
}  // namespace kiv::runtime::batch
