/*
 * Runs the document operations end to end against a test project with its own store, and judges
 * them by the answer's view, the files on disk and the number of mutation directories. The fixture
 * indexes a ledger and a decision first, since an edit names a registered source and its
 * fingerprint. A write goes in two steps: a preview, then an accept that hands back the
 * fingerprint and project revision this preview gave. The fixture's `decision` is shared state
 * from which edits take their fingerprint, so after a write it has to be reloaded before the next
 * edit is built.
 */
#include "runtime/document/document_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "context/testing/store_project.hpp"
#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/json/value.hpp"
#include "runtime/mutation/source_locks.hpp"
#include "runtime/testing/held_lock.hpp"
#include "source/access/exact_read.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "source/reviews/content_reviews.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::document {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Registering `adr` as a directory source is what lets the tests place new drafts in it;
// `work.yaml` is a single file.
constexpr std::string_view kManifest =
    "\n[[sources]]\ndomain = \"decisions\"\nrole = \"primary\"\npath = \"adr\"\nadapter = "
    "\"markdown-directory-v1\"\n"
    "\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = "
    "\"yaml-ledger-v1\"\n";
// "It is small." stands here twice, which the ambiguous fragment case relies on, while "##
// Rationale" stands once and so can be edited as a fragment. Changing this text can break either.
constexpr std::string_view kDecision =
    "---\nid: ADR-1\ntitle: Use SQLite\nstatus: accepted\n---\n# Use SQLite\n\n## Rationale\n\nIt is small. "
    "It is "
    "small.\n";

// Binary mode keeps the bytes exact for comparisons and fingerprints. A file that cannot be opened
// reads as an empty string, not as a failure.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DocumentWriter : public ::testing::Test {
 protected:
  // The order matters: the files and the manifest must be on disk before the manifest is loaded,
  // and the index run must succeed before the store can list the sources. The project id comes
  // from that run's summary.
  void SetUp() override {
    project.write("work.yaml", "work_items:\n  W-1: {title: One, status: ready}\n");
    project.write("adr/0001.md", kDecision);
    project.write_manifest(kManifest);
    auto manifest = source::manifest::load_manifest(project.root());
    ASSERT_TRUE(manifest) << manifest.error().display();
    auto summary = source::indexer::refresh_project_sources(project.store, project.root(), *manifest,
                                                            source::indexer::IndexMode::Refresh);
    ASSERT_TRUE(summary && summary->ok);
    project_id = summary->project_id;
    auto sources = store::sources::list_active_sources(project.store, project_id);
    ASSERT_TRUE(sources);
    for (const auto& source : *sources)
      if (source.locator.ends_with("/adr/0001.md")) decision = source;
    // The loop leaves `decision` default-made when no locator matches; stopping here keeps later
    // edits from naming an empty source id.
    ASSERT_FALSE(decision.id.empty());
  }

  // Read from the store at each call instead of being kept from SetUp, so a recovery is given the
  // revision as it stands then. The project must already be indexed, as the result is dereferenced
  // unchecked.
  uint64_t revision() {
    return store::sources::find_project_by_id(project.store, project_id)->project_revision;
  }

  // Title and body are fixed, so two drafts with the same key and path are the same request, and a
  // different path alone makes the content differ under one key.
  DocumentRequest draft(std::string key, std::string path = "adr/0002.md") const {
    return {.version = 1,
            .request_key = std::move(key),
            .change = {DocumentAction::CreateDraft{
                .path = std::move(path), .title = "Use a queue", .body = "Why.\n"}}};
  }
  // Binds the edit to the id and fingerprint `decision` holds at this moment; a copy older than
  // the file gives a request for a text that is no longer there.
  DocumentRequest edit(std::string key, DocumentEdit change) const {
    return {.version = 1,
            .request_key = std::move(key),
            .change = {DocumentAction::Edit{.source_id = decision.id,
                                            .source_fingerprint = decision.fingerprint,
                                            .edit = std::move(change)}}};
  }
  DocumentRequest fragment(std::string key, std::string before, std::string after) const {
    return edit(std::move(key), {DocumentEdit::Fragment{std::move(before), std::move(after)}});
  }

  core::Result<DocumentOutcome> preview(const DocumentRequest& request) {
    return preview_or_accept_document(project.store, project.root(), request, false, std::nullopt,
                                      std::nullopt);
  }
  // Previews anew on each call, so a refusal may come from either step: a failed preview is
  // returned as it is and no accept is tried. The accept gets exactly the fingerprint and revision
  // of that preview.
  core::Result<DocumentOutcome> preview_and_accept(const DocumentRequest& request) {
    auto previewed = preview(request);
    if (!previewed) return previewed;
    return preview_or_accept_document(project.store, project.root(), request, true,
                                      previewed->view["preview"]["fingerprint"].get<std::string>(),
                                      previewed->view["project_revision"].get<uint64_t>());
  }
  // Zero also when the mutations area does not exist yet, so a test can use it to show that
  // nothing was recorded. Entries that are not directories are left out of the count.
  size_t directories() const {
    const fs::path area = project.root() / ".kiv" / "mutations";
    if (!fs::exists(area)) return 0;
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(area)) n += entry.is_directory() ? 1 : 0;
    return n;
  }

  context::testing::StoreProject project;
  std::string project_id;
  // The source that edits target, as last read from the store; the reviewed document test points
  // it at adr/0002.md instead.
  store::records::Source decision;
};

TEST_F(DocumentWriter, DraftIsCreatedOnceUnderItsOwnIdentifier) {
  auto previewed = preview(draft("d-1"));
  ASSERT_TRUE(previewed) << previewed.error().display();
  EXPECT_TRUE(previewed->view["preview"]["before_text"].is_null());
  EXPECT_TRUE(previewed->view["preview"]["plan"]["source"].is_null());
  EXPECT_EQ(directories(), 0u);
  const std::string after = previewed->view["preview"]["after_text"].get<std::string>();
  // The identifier is the four characters "DOC-" followed by 32 hex digits, hence the offset of 4.
  const std::size_t at = after.find("DOC-");
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(core::text::is_hex(after.substr(at + 4, 32), 32)) << after;

  // This previews the same request a second time, yet the file must equal the text of the first
  // preview: the draft's identifier derives from the request, so it may not change between
  // previews.
  auto accepted = preview_and_accept(draft("d-1"));
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(accepted->view["status"], "completed") << accepted->view.dump();
  EXPECT_EQ(accepted->view["source_write_performed"], true);
  EXPECT_TRUE(accepted->view["source_id"].is_string());
  EXPECT_EQ(read_file(project.root() / "adr" / "0002.md"), after);

  // The draft's file exists by now, but the recorded key is answered with its outcome before that
  // can count as a taken destination.
  auto replay = preview(draft("d-1"));
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->view["already_recorded"], true);
  auto other = preview(draft("d-1", "adr/0003.md"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "document request key already belongs to different content");

  // A destination someone else took is never overwritten.
  auto taken = preview(draft("d-2"));
  // A fresh key with the default path adr/0002.md, which d-1 has just written, so here the
  // existing file is what refuses.
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text, "draft destination already exists; existing files are never overwritten");
}

// Two requests for one new path exclude each other through the path's lock:
// one held past the wait refuses the accept before anything is written.
TEST_F(DocumentWriter, HeldPathLockRefusesAcceptBeforeItsReceipt) {
  const mutation::ScopedLockWaitForTesting wait(testing::kShortLockWait);
  // The lock's name hashes the path's label, so the root must be resolved as the writer resolves
  // it or the test would hold a different lock. Only the root goes through `canonical`, which
  // fails on a path that does not exist, as the draft's does not yet.
  const fs::path target = fs::canonical(project.root()) / "adr" / "0002.md";
  const std::string name =
      "document-path-" + core::hash::sha256_hex(source::access::path_label(target)) + ".lock";
  testing::HeldElsewhere held(project.root(), name);
  auto refused = preview_and_accept(draft("d-1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::MutationConflict);
  EXPECT_TRUE(refused.error().text.ends_with(
      name +
      ": another writer holds the source lock: lock acquisition failed because the operation would block"))
      << refused.error().text;
  // Neither a receipt directory nor the file exists, so the refused accept left the key unused and
  // the same request succeeds once the lock is released.
  EXPECT_EQ(directories(), 0u);
  EXPECT_FALSE(fs::exists(target));
  held.release();
  auto accepted = preview_and_accept(draft("d-1"));
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(accepted->view["status"], "completed");
}

TEST_F(DocumentWriter, PreparationRefusals) {
  struct Case {
    const char* name;
    DocumentRequest request;
    std::string message;
  };
  DocumentRequest version_two = draft("v");
  version_two.version = 2;
  // Each request breaks one rule and is otherwise well formed, so its message can come from that
  // rule alone. The long key has 513 bytes, one past the limit of 512.
  const Case cases[] = {
      {"hidden draft path", draft("h", "adr/.hidden/x.md"),
       "draft path must be a visible relative path inside its registered directory"},
      {"fragment found twice", fragment("f", "It is small.", "It is tiny."),
       "document fragment must match exactly once; use an explicit longer fragment"},
      {"version 2", version_two, "document request requires version 1"},
      {"key of 513 bytes", draft(std::string(513, 'k')),
       "request key requires 1..512 bytes without controls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = preview(c.request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, c.message);
  }
  EXPECT_EQ(directories(), 0u);
}

TEST_F(DocumentWriter, EditAcceptNeedsExactPreviewAndEqualTextIsNoChange) {
  const DocumentRequest request = fragment("e-1", "## Rationale", "## Why");
  auto previewed = preview(request);
  ASSERT_TRUE(previewed) << previewed.error().display();
  // The fingerprint is right but the revision is missing: one of the two is not enough to accept.
  auto refused =
      preview_or_accept_document(project.store, project.root(), request, true,
                                 previewed->view["preview"]["fingerprint"].get<std::string>(), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "document acceptance requires exact reviewed preview and project revision");
  EXPECT_EQ(directories(), 0u);

  auto accepted = preview_and_accept(request);
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(accepted->view["status"], "completed") << accepted->view.dump();
  EXPECT_EQ(accepted->view["source_id"], decision.id);
  EXPECT_NE(read_file(project.root() / "adr" / "0001.md").find("## Why"), std::string::npos);

  // The decision's registered fingerprint moved with the edit; an equal text from it writes nothing.
  auto sources = store::sources::list_active_sources(project.store, project_id);
  for (const auto& source : *sources)
    if (source.id == decision.id) decision = source;
  const std::string current = read_file(project.root() / "adr" / "0001.md");
  // Replaces the whole document by the text just read from disk, so before and after are equal
  // although the request is a new one with its own key.
  auto unchanged = preview_and_accept(edit("e-2", {DocumentEdit::Replace{current}}));
  ASSERT_TRUE(unchanged) << unchanged.error().display();
  EXPECT_EQ(unchanged->view["status"], "no_change") << unchanged->view.dump();
  EXPECT_EQ(unchanged->view["write_outcome"], "no_change");
  EXPECT_EQ(unchanged->view["ok"], true);
  // No `index` member, as the answer ends at `no_change` without a re-index to report.
  EXPECT_FALSE(unchanged->view.contains("index"));
  EXPECT_EQ(unchanged->view["source_write_performed"], false);
}

TEST_F(DocumentWriter, RecoveryChecksItsSnapshotsAndWithdrawsOverAHandEdit) {
  const DocumentRequest request = fragment("r-1", "## Rationale", "## Why");
  // A read-only document stops the accept with its receipt prepared.
  ::chmod((project.root() / "adr" / "0001.md").c_str(), 0444);
  auto stopped = preview_and_accept(request);
  // The call itself succeeds although the write did not: once a receipt exists, the failure is
  // carried in the view's status and error.
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_EQ(stopped->view["status"], "pending_recovery");
  EXPECT_EQ(stopped->view["error"]["message"], "rule violation: document destination is read-only");
  ::chmod((project.root() / "adr" / "0001.md").c_str(), 0644);

  auto inspected = inspect_document(project.store, project.root(), "r-1");
  ASSERT_TRUE(inspected);
  // The document still holds the text from before the edit, so the stopped accept did not touch
  // it.
  EXPECT_EQ(inspected->view["current_source"], "before");
  // Unlike a completed key, which replays, a pending one refuses even a preview of the identical
  // request until it is recovered.
  auto pending = preview(request);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().text, "inspect and explicitly recover the pending document operation");

  // An edited snapshot is never trusted, nor taken for an account of what the request did.
  const fs::path after_md = inspected->view["recovery_directory"].get<std::string>();
  // `after_md` is the recovery directory, relative to the project root, and not the snapshot file
  // itself, which is why the file name is appended here.
  const std::string reviewed = read_file(project.root() / after_md / "after.md");
  // One added byte is enough to make the snapshot differ from the plan.
  project.write((after_md / "after.md").string(), reviewed + "x");
  auto refused = recover_document(project.store, project.root(), "r-1", revision());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->view["status"], "pending_recovery");
  EXPECT_EQ(refused->view["error"]["message"],
            "source fingerprint conflict: document recovery snapshots differ from the reviewed plan");
  // The snapshot is put back so that the next recovery meets only one obstacle, the hand edit of
  // the document.
  project.write((after_md / "after.md").string(), reviewed);

  // A hand edit of the document is kept, and the change, which wrote nothing, gives its key back.
  const std::string edited = std::string(kDecision) + "More.\n";
  project.write("adr/0001.md", edited);
  // The result holds an outcome while its `completion` holds the failure, so the two are checked
  // separately.
  auto kept = recover_document(project.store, project.root(), "r-1", revision());
  ASSERT_TRUE(kept);
  ASSERT_FALSE(kept->completion);
  EXPECT_EQ(kept->view["status"], "withdrawn") << kept->view.dump();
  EXPECT_EQ(kept->completion.error().text,
            "document recovery preserves externally changed files; the document change wrote nothing and was "
            "withdrawn, so its request key is free for a new preview");
  EXPECT_EQ(read_file(project.root() / "adr" / "0001.md"), edited);
  EXPECT_FALSE(fs::exists(project.root() / after_md));
  DocumentRequest again = request;
  // The old fingerprint names the text before the hand edit, so the request is bound to the edited
  // text under the same key r-1. Its fragment still matches once, as the hand edit only appended a
  // line.
  std::get<DocumentAction::Edit>(again.change.value).source_fingerprint =
      core::hash::sha256_fingerprint(edited);
  auto written = preview_and_accept(again);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->view["status"], "completed") << written->view.dump();
  EXPECT_NE(read_file(project.root() / "adr" / "0001.md").find("## Why"), std::string::npos);
}

// A document whose public example the secret screen flags, reviewed: a change
// that leaves the reviewed lines as they were is previewed and written, and its
// new version keeps the review (archived beside the old one, so the next read
// applies it); a change of a reviewed line, or new flagged text, is refused
// naming its line and the road that works.
TEST_F(DocumentWriter, AReviewedDocumentChangesWhereItsReviewedLinesStayAsTheyWere) {
  const std::string reviewed =
      "---\nid: ADR-2\nstatus: accepted\n---\n# Read secrets from the environment\n\n## Context\n\nAt "
      "start.\n"
      "\n## Decision\n\n    secret := os.Getenv(\"APP_SECRET\")\n";
  project.write("adr/0002.md", reviewed);
  auto draft = source::reviews::review_file(project.root(), "adr/0002.md");
  ASSERT_TRUE(draft) << draft.error().display();
  // Without a finding there would be nothing to review and the rest of the test would prove
  // nothing.
  ASSERT_FALSE(draft->assessment.findings.empty());
  draft->reviewer = "ana";
  draft->reviewed_at = 1700000000000;
  // Every finding gets its own decision, tied to it by id.
  for (const auto& f : draft->assessment.findings) draft->decisions.push_back({f.id, "a public example"});
  ASSERT_TRUE(source::reviews::record_review(project.root(), *draft));
  // Re-indexes the project and points `decision` at adr/0002.md. An ASSERT in a lambda leaves only
  // the lambda, and an unmatched locator keeps the old `decision`, so the caller checks the
  // locator after the first run.
  const auto refresh = [&] {
    auto manifest = source::manifest::load_manifest(project.root());
    EXPECT_TRUE(manifest);
    auto summary = source::indexer::refresh_project_sources(project.store, project.root(), *manifest,
                                                            source::indexer::IndexMode::Refresh);
    EXPECT_TRUE(summary && summary->ok) << (summary ? summary->project_revision : 0);
    auto sources = store::sources::list_active_sources(project.store, project_id);
    ASSERT_TRUE(sources);
    for (const auto& source : *sources)
      if (source.locator.ends_with("/adr/0002.md")) decision = source;
  };
  refresh();
  ASSERT_TRUE(decision.locator.ends_with("/adr/0002.md"));

  auto changed = preview_and_accept(fragment("context", "At start.", "When a service starts."));
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_EQ(changed->view["status"], "completed") << changed->view.dump();
  const std::string now = read_file(project.root() / "adr" / "0002.md");
  EXPECT_NE(now.find("When a service starts."), std::string::npos);
  EXPECT_TRUE(source::reviews::review_source(project.root(), "adr/0002.md", 1 << 20))
      << "the new text is read";
  refresh();
  // The index must have taken in the new text; the fragments below are bound to this fingerprint.
  EXPECT_EQ(decision.fingerprint, core::hash::sha256_fingerprint(now));

  const std::string rejection =
      "sensitive content is not accepted; remove secret values or use explicit redacted placeholders; "
      "category=labelled_value";
  auto flagged = preview(fragment("flagged", "\"APP_SECRET\")", "\"APP_TOKEN\")"));
  ASSERT_FALSE(flagged);
  EXPECT_EQ(flagged.error().kind, core::ErrorKind::RuleViolation);
  EXPECT_TRUE(flagged.error().text.starts_with(rejection + "; line 13 of adr/0002.md holds it"))
      << flagged.error().text;
  EXPECT_NE(flagged.error().text.find("kiv intake review --source adr/0002.md"), std::string::npos);
  // New flagged text is refused naming its line of the new document, which no review covers (the request
  // itself is screened by its caller: the command line's request file, a host save's own screen).
  auto added =
      preview(fragment("added", "When a service starts.", "When a service starts.\n\npassword = hunter2x"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind, core::ErrorKind::RuleViolation);
  EXPECT_TRUE(added.error().text.starts_with(
      rejection + "; line 11 of adr/0002.md holds it and no content review covers it there"))
      << added.error().text;
  // Both refusals came at the preview, so the document is still the text of the accepted change.
  EXPECT_EQ(read_file(project.root() / "adr" / "0002.md"), now);
}

TEST_F(DocumentWriter, RecordsRoundTripWithTheirTags) {
  const DocumentRequest request = fragment("t", "a", "b");
  // The exact text is checked as well as the round trip, because a renamed tag could still read
  // back equal.
  const std::string text = core::codec::to_text(request);
  EXPECT_TRUE(text.find(R"("change":{"operation":"edit")") != std::string::npos) << text;
  EXPECT_TRUE(text.find(R"("edit":{"kind":"fragment","before":"a","after":"b"})") != std::string::npos)
      << text;
  auto read = core::codec::read_text<DocumentRequest>(text);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, request);
  // Draft paths compare component by component.
  EXPECT_EQ(draft("k", "adr//0002.md").change, draft("k", "adr/0002.md").change);
}

}  // namespace
}  // namespace kiv::runtime::document
