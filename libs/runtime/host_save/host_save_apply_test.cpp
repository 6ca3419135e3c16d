#include "runtime/host_save/host_save_apply.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <variant>

#include "context/testing/store_project.hpp"
#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "runtime/doctor/diagnosis.hpp"
#include "runtime/document/document_writer.hpp"
#include "runtime/host_save/host_save_plan.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "runtime/mutation/source_locks.hpp"
#include "runtime/proposal/proposal_review.hpp"
#include "runtime/testing/held_lock.hpp"
#include "runtime/testing/host_save_project.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "store/events/custom_events.hpp"
#include "store/mutation/proposals.hpp"
#include "store/sources/source_transitions.hpp"

namespace kiv::runtime::host_save {
namespace {

namespace fs = std::filesystem;
using core::HostEditOrigin;
using core::Json;

class HostSaveApplication : public testing::HostSaveProject {
 protected:
  core::Result<HostSaveOutcome> submit(const HostSaveRequest& r,
                                       std::optional<std::string> preview = std::nullopt,
                                       std::optional<uint64_t> expected = std::nullopt) {
    return submit_host_save(project.store, project.root(), r, expected ? *expected : revision(), preview);
  }
  std::string preview_of(const HostSaveRequest& r) {
    auto planned = plan_host_save(project.store, project.root(), r);
    EXPECT_TRUE(planned) << planned.error().display();
    return planned ? host_save_preview_view(*planned)["preview"]["fingerprint"].get<std::string>()
                   : std::string();
  }
  fs::path directory(const std::string& key) {
    return root() / ".kiv" / "mutations" / *host_save_directory_name(project_id, key);
  }
  int64_t count_events_of(std::string_view type) {
    return *project.store.connection.query_value<int64_t>("SELECT count(*) FROM events WHERE event_type=?1",
                                                          std::string(type));
  }
  int64_t proposals_of(const std::string& key) {
    return *project.store.connection.query_value<int64_t>(
        "SELECT count(*) FROM mutation_proposals WHERE json_extract(patch_json,'$.host_edit.request_key')=?1",
        key);
  }
  std::string ledger() {
    std::ifstream in(root() / "work.yaml", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// A field save's texts are written once, each in a file named by its digest beside the receipt
// (which its proposal's application gives a second name as its snapshot), and the receipt that
// every phase rewrites holds neither; read back (and bound to its preview
// fingerprint, which covers both texts), the receipt is whole again. A
// kept text that is not the one its receipt names leaves the receipt unread.
TEST_F(HostSaveApplication, AFieldSavesTextsAreKeptBesideItsReceiptOnce) {
  const HostSaveRequest r = request(fields(Json{{"title", "Renamed"}}));
  const std::string before = ledger();
  auto saved = submit(r);
  ASSERT_TRUE(saved && saved->completion) << (saved ? saved->completion.error().display() : "");
  const std::string after = ledger();
  const std::string before_file = mutation::kept_text_name(core::hash::sha256_hex(before));
  const std::string after_file = mutation::kept_text_name(core::hash::sha256_hex(after));
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(directory(r.request_key)))
    files.insert(entry.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"receipt.json", before_file, after_file}));
  std::ifstream in(directory(r.request_key) / before_file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
  const Json file = Json::parse(std::ifstream(directory(r.request_key) / "receipt.json"));
  EXPECT_EQ(file["plan"]["backend"]["before_text"], "");
  EXPECT_EQ(file["plan"]["backend"]["after_text"], "");
  EXPECT_EQ(file["texts"],
            (Json{{"before", core::hash::sha256_hex(before)}, {"after", core::hash::sha256_hex(after)}}));

  // The application's snapshots are second names of the same files, not copies.
  size_t linked = 0;
  for (const auto& entry : fs::directory_iterator(root() / ".kiv" / "mutations")) {
    if (!entry.is_directory() || entry.path() == directory(r.request_key)) continue;
    for (const auto& [snapshot, kept] : {std::pair{"before.yaml", before_file}, {"after.yaml", after_file}}) {
      struct stat a = {};
      struct stat b = {};
      ASSERT_EQ(::stat((entry.path() / snapshot).c_str(), &a), 0) << entry.path();
      ASSERT_EQ(::stat((directory(r.request_key) / kept).c_str(), &b), 0);
      EXPECT_EQ(a.st_ino, b.st_ino) << snapshot;
      ++linked;
    }
  }
  EXPECT_EQ(linked, 2u);

  auto loaded = load_host_save_receipt(root(), project_id, r.request_key);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().display());
  const auto& texts = std::get<Backend::Fields>((*loaded)->plan.backend.value);
  EXPECT_EQ(texts.before_text, before);
  EXPECT_EQ(texts.after_text, after);

  { std::ofstream(directory(r.request_key) / after_file, std::ios::app) << "# more\n"; }
  auto refused = load_host_save_receipt(root(), project_id, r.request_key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kBindingRefusal);
}

TEST_F(HostSaveApplication, AHumanSaveAppliesOnceAndReplays) {
  const HostSaveRequest r = request(fields(Json{{"title", "Renamed"}}));
  auto saved = submit(r);
  ASSERT_TRUE(saved) << saved.error().display();
  ASSERT_TRUE(saved->completion) << saved->completion.error().display();
  EXPECT_EQ(saved->view["status"], "completed");
  EXPECT_EQ(saved->view["write_outcome"], "applied");
  EXPECT_EQ(saved->view["source_write_performed"], true);
  EXPECT_EQ(saved->view["provenance_is_authentication"], false);
  EXPECT_EQ(saved->view["outcome"]["proposal"]["status"], "applied");
  EXPECT_NE(ledger().find("Renamed"), std::string::npos);
  EXPECT_EQ(count_events_of("proposal.applied"), 1);
  EXPECT_EQ(proposals_of(r.request_key), 1);

  // The same request replays whatever the revision now is; another reason under the key is refused.
  auto replay = submit(r, std::nullopt, revision() + 5);
  ASSERT_TRUE(replay && replay->completion);
  EXPECT_EQ(replay->view["already_recorded"], true);
  EXPECT_EQ(replay->view["status"], "completed");
  auto other = submit(request(fields(Json{{"title", "Renamed"}}), r.request_key, "another reason"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "host request identity belongs to a different edit or actor");
  EXPECT_EQ(count_events_of("proposal.applied"), 1);

  auto inspected = inspect_host_save(project.store, project.root(), r.request_key);
  ASSERT_TRUE(inspected) << inspected.error().display();
  EXPECT_EQ((*inspected)["current_source"], "after");
  EXPECT_EQ((*inspected)["current_proposal"]["status"], "applied");
  { std::ofstream(root() / "work.yaml", std::ios::app) << "  W-9: {title: Nine, status: draft}\n"; }
  EXPECT_EQ((*inspect_host_save(project.store, project.root(), r.request_key))["current_source"],
            "externally_changed");
  auto none = inspect_host_save(project.store, project.root(), "never");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["found"], false);
}

TEST_F(HostSaveApplication, AnAiApplicationNeedsItsReviewedPreviewAfterTheRevisionCheck) {
  const HostSaveRequest r = request(fields(Json{{"summary", "Done by the agent"}}), "agent/1", "Agent edit",
                                    HostEditOrigin::AiAccepted);
  auto refused = submit(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "AI application requires the exact reviewed host preview");
  EXPECT_FALSE(fs::exists(directory(r.request_key)));
  auto stale = submit(r, "0000", revision() - 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, core::ErrorKind::RevisionConflict);

  auto applied = submit(r, preview_of(r));
  ASSERT_TRUE(applied) << applied.error().display();
  ASSERT_TRUE(applied->completion) << applied->completion.error().display();
  EXPECT_EQ(applied->view["status"], "completed");
  EXPECT_EQ(applied->view["outcome"]["proposal"]["status"], "applied");
}

TEST_F(HostSaveApplication, ARejectedProposalStopsTheSave) {
  const HostSaveRequest r = request(fields(Json{{"title", "Renamed"}}));
  const Receipt receipt = publish_prepared(r);
  const auto& patch = std::get<Backend::Fields>(receipt.plan.backend.value).patch;
  auto source = store::sources::list_active_sources(project.store, project_id);
  auto created = proposal::create_bound_proposal(project.store, project_id, revision(), source->front(),
                                                 patch, std::nullopt);
  ASSERT_TRUE(created) << created.error().display();
  auto rejected = proposal::review_proposal(project.store, root(),
                                            {.proposal_id = created->proposal.id,
                                             .actor = "bob",
                                             .reason = "Not this title",
                                             .expected_revision = revision(),
                                             .action = proposal::ReviewAction::Reject});
  ASSERT_TRUE(rejected) << rejected.error().display();

  auto inspected = inspect_host_save(project.store, project.root(), r.request_key);
  ASSERT_TRUE(inspected);
  EXPECT_EQ((*inspected)["status"], "requires_review");
  EXPECT_EQ((*inspected)["write_outcome"], "stopped");
  EXPECT_EQ((*inspected)["current_source"], "before");
  auto pending = submit(r);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->completion.error().text, "inspect the existing host request and explicitly recover it");
  auto recovered = recover_host_save(project.store, project.root(), r.request_key, revision());
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->completion.error().text,
            "host proposal is terminal without application; preserve it and review a new request");
  EXPECT_EQ(recovered->view["ok"], false);
  EXPECT_EQ(recovered->view["status"], "requires_review");
  EXPECT_EQ(ledger().find("Renamed"), std::string::npos);
  EXPECT_EQ(recover_host_save(project.store, project.root(), "never", revision()).error().kind,
            core::ErrorKind::NotFound);
  // The recover recorded the stop: the save is over, and the doctor names no pending save.
  auto listed = list_host_saves(root(), project_id);
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_TRUE(listed->front().over);
  auto report = doctor::diagnose_project(root(), root() / ".kiv" / "state.db", 1048576);
  ASSERT_TRUE(report) << report.error().display();
  for (const auto& finding : report->findings)
    EXPECT_NE(finding.code, "pending_host_save") << finding.message;
}

TEST_F(HostSaveApplication, AnUnchangedSaveIsCheckedAgain) {
  const HostSaveRequest same = request(fields(Json{{"title", "One"}}));
  auto unchanged = submit(same);
  ASSERT_TRUE(unchanged && unchanged->completion);
  EXPECT_EQ(unchanged->view["status"], "no_change");
  EXPECT_EQ(unchanged->view["write_outcome"], "no_change");

  const HostSaveRequest later = request(fields(Json{{"title", "One"}}), "editor/2");
  publish_prepared(later);
  std::string text = ledger();
  text.replace(text.find("title: One"), 10, "title: Uno");
  project.write("work.yaml", text);
  refresh();
  // It wrote nothing and never can now, so the recover withdraws it and the key is free again.
  auto recovered = recover_host_save(project.store, project.root(), later.request_key, revision());
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->completion.error().kind, core::ErrorKind::SourceConflict);
  EXPECT_TRUE(recovered->completion.error().text.starts_with(
      "unchanged save no longer matches current source facts; "))
      << recovered->completion.error().text;
  EXPECT_EQ(recovered->view["status"], "withdrawn");
  auto inspected = inspect_host_save(project.store, project.root(), later.request_key);
  EXPECT_EQ((*inspected)["found"], false);
}

// Two saves planned at one revision: the first to apply changes the bytes the
// other's plan is bound to. The other wrote nothing, so its recover withdraws
// it instead of leaving its key pending for ever, and the key takes a new save.
TEST_F(HostSaveApplication, ARecoverWithdrawsASaveThatWroteNothingAndCanNoLongerApply) {
  const HostSaveRequest lost = request(fields(Json{{"title", "Second"}}), "editor/2");
  publish_prepared(lost);
  const HostSaveRequest first = request(fields(Json{{"summary", "Planned"}}, "W-5"), "editor/3");
  publish_prepared(first);
  // A write elsewhere moves the revision only: that is no reason to withdraw, and the recover applies it.
  ASSERT_TRUE(store::events::append_custom_event(project.store, project_id, revision(),
                                                 {.event_type = "test.ran", .summary = "ran the tests"}));
  auto applied = recover_host_save(project.store, project.root(), first.request_key, revision());
  ASSERT_TRUE(applied) << applied.error().display();
  ASSERT_TRUE(applied->completion) << applied->view.dump();
  EXPECT_EQ(applied->view["status"], "completed");

  auto closed = recover_host_save(project.store, project.root(), lost.request_key, revision());
  ASSERT_TRUE(closed) << closed.error().display();
  ASSERT_FALSE(closed->completion);
  EXPECT_EQ(closed->completion.error().kind, core::ErrorKind::SourceConflict);
  EXPECT_EQ(closed->view["status"], "withdrawn");
  EXPECT_EQ(closed->view["write_outcome"], "not_applied");
  EXPECT_EQ(closed->view["ok"], false);
  EXPECT_EQ(closed->view["source_write_performed"], false);
  EXPECT_EQ(closed->view["error"]["code"], "SourceConflict");
  EXPECT_FALSE(fs::exists(directory(lost.request_key)));
  for (const auto& entry : fs::directory_iterator(root() / ".kiv" / "mutations"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".withdrawn-")) << entry.path();
  EXPECT_EQ(proposals_of(lost.request_key), 0);
  EXPECT_EQ((*inspect_host_save(project.store, project.root(), lost.request_key))["found"], false);
  EXPECT_EQ(recover_host_save(project.store, project.root(), lost.request_key, revision()).error().kind,
            core::ErrorKind::NotFound);

  auto again = submit(request(fields(Json{{"title", "Second"}}), "editor/2"));
  ASSERT_TRUE(again) << again.error().display();
  ASSERT_TRUE(again->completion) << again->completion.error().display();
  EXPECT_NE(ledger().find("Second"), std::string::npos);
}

// A save whose accept is still running in another process holds its request lock: its status says it
// is in progress, the doctor names nothing pending, and a recover is refused with what to do; once
// the writer has ended, the recover finishes it.
TEST_F(HostSaveApplication, ASaveStillRunningIsNamedSoAndItsRecoverWaitsForIt) {
  const mutation::ScopedLockWaitForTesting wait(testing::kShortLockWait);
  const HostSaveRequest r = request(fields(Json{{"title", "Renamed"}}));
  publish_prepared(r);
  const std::string name = *host_save_directory_name(project_id, r.request_key);
  {
    testing::HeldElsewhere running(root(), name + ".lock");
    auto inspected = inspect_host_save(project.store, project.root(), r.request_key);
    ASSERT_TRUE(inspected) << inspected.error().display();
    EXPECT_EQ((*inspected)["status"], "in_progress");
    EXPECT_EQ((*inspected)["write_outcome"], "in_progress");
    auto report = doctor::diagnose_project(root(), root() / ".kiv" / "state.db", 1048576);
    ASSERT_TRUE(report) << report.error().display();
    ASSERT_EQ(report->findings.size(), 1u);
    EXPECT_EQ(report->findings.front().code, "write_in_progress");
    EXPECT_EQ(report->findings.front().severity, "info");
    auto refused = recover_host_save(project.store, project.root(), r.request_key, revision());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, core::ErrorKind::MutationConflict);
    EXPECT_TRUE(refused.error().text.ends_with(
        name +
        ".lock: the write of this request is still running in another process, which holds its lock; "
        "wait until it ends, then inspect its status, and recover it only if that says it is pending"))
        << refused.error().text;
  }
  auto inspected = inspect_host_save(project.store, project.root(), r.request_key);
  ASSERT_TRUE(inspected);
  EXPECT_EQ((*inspected)["status"], "pending_recovery");
  auto recovered = recover_host_save(project.store, project.root(), r.request_key, revision());
  ASSERT_TRUE(recovered && recovered->completion)
      << (recovered ? recovered->view.dump() : recovered.error().display());
  EXPECT_EQ(recovered->view["status"], "completed");
}

// A source the store holds as not indexed (a rebound folder before its reindex) stops a recover
// with what to do, and leaves the save pending with no proposal; reindexed, the recover applies it.
TEST_F(HostSaveApplication, ARecoverOfASourceNotYetReindexedSaysToReindexFirst) {
  const HostSaveRequest r = request(fields(Json{{"title", "Renamed"}}));
  publish_prepared(r);
  auto sources = store::sources::list_active_sources(project.store, project_id);
  ASSERT_TRUE(sources && !sources->empty());
  ASSERT_TRUE(
      store::sources::set_source_freshness(project.store, sources->front(), core::SourceFreshness::Stale));
  auto stale = recover_host_save(project.store, project.root(), r.request_key, revision());
  ASSERT_TRUE(stale) << stale.error().display();
  ASSERT_FALSE(stale->completion);
  EXPECT_EQ(stale->completion.error().text,
            "the host save's source is not indexed as it stands; run kiv status to reindex the sources, then "
            "recover the save again");
  EXPECT_EQ(stale->view["status"], "pending_recovery");
  EXPECT_EQ(proposals_of(r.request_key), 0);
  refresh();
  auto recovered = recover_host_save(project.store, project.root(), r.request_key, revision());
  ASSERT_TRUE(recovered && recovered->completion)
      << (recovered ? recovered->view.dump() : recovered.error().display());
  EXPECT_NE(ledger().find("Renamed"), std::string::npos);
}

TEST_F(HostSaveApplication, AHeldSaveLockRefusesAfterItsWait) {
  const mutation::ScopedLockWaitForTesting wait(testing::kShortLockWait);
  const HostSaveRequest r = request(fields(Json{{"title", "Renamed"}}));
  testing::HeldElsewhere held(root(), *host_save_directory_name(project_id, r.request_key) + ".lock");
  auto refused = submit(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::MutationConflict);
}

// The source lock a field save's application takes is taken before its
// receipt: held past the wait, the save is refused with nothing recorded (no
// receipt, proposal or event), and the same save then goes through.
TEST_F(HostSaveApplication, ABusySourceLockRefusesTheSaveWithNothingRecorded) {
  const mutation::ScopedLockWaitForTesting wait(testing::kShortLockWait);
  const HostSaveRequest r = request(fields(Json{{"title", "Renamed"}}));
  auto sources = store::sources::list_active_sources(project.store, project_id);
  ASSERT_TRUE(sources && !sources->empty());
  const uint64_t at = revision();
  const int64_t events = count_events_of("proposal.created");
  {
    testing::HeldElsewhere held(root(), core::ulid::canonical(sources->front().id) + ".lock");
    auto refused = submit(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, core::ErrorKind::MutationConflict);
    EXPECT_NE(refused.error().text.find("another writer holds the source lock"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(directory(r.request_key)));
  EXPECT_EQ(revision(), at);
  EXPECT_EQ(count_events_of("proposal.created"), events);
  auto saved = submit(r);
  ASSERT_TRUE(saved && saved->completion) << (saved ? saved->view.dump() : saved.error().display());
  EXPECT_EQ(saved->view["status"], "completed");
}

}  // namespace
}  // namespace kiv::runtime::host_save

namespace kiv::runtime::host_save {
namespace {

constexpr std::string_view kDocumentManifest =
    "\n[[sources]]\ndomain = \"decisions\"\nrole = \"primary\"\npath = \"adr\"\nadapter = "
    "\"markdown-directory-v1\"\n"
    "\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = "
    "\"yaml-ledger-v1\"\n";

namespace fs = std::filesystem;

class HostDocumentSave : public ::testing::Test {
 protected:
  void SetUp() override {
    project.write("work.yaml", "work_items:\n  W-1: {title: One, status: ready}\n");
    project.write("adr/0001.md", "---\nid: ADR-1\ntitle: Use SQLite\nstatus: accepted\n---\n# Use SQLite\n");
    project.write_manifest(kDocumentManifest);
    auto manifest = source::manifest::load_manifest(project.root());
    ASSERT_TRUE(manifest) << manifest.error().display();
    auto summary = source::indexer::refresh_project_sources(project.store, project.root(), *manifest,
                                                            source::indexer::IndexMode::Refresh);
    ASSERT_TRUE(summary && summary->ok);
    project_id = summary->project_id;
  }
  uint64_t revision() {
    return store::sources::find_project_by_id(project.store, project_id)->project_revision;
  }
  HostSaveRequest draft(std::string key) const {
    return {.version = 1,
            .request_key = std::move(key),
            .actor = {.host = "editor", .subject = "ana", .origin = core::HostEditOrigin::Human},
            .reason = "Record the queue decision",
            .change = {HostChange::Document{document::DocumentAction{document::DocumentAction::CreateDraft{
                .path = "adr/0002.md", .title = "Use a queue", .body = "Why.\n"}}}}};
  }

  context::testing::StoreProject project;
  std::string project_id;
};

TEST_F(HostDocumentSave, ADocumentSaveGoesToTheDocumentWriterAndAPendingOneIsRecovered) {
  const fs::path root = *store::sources::canonical_root(project.root());
  auto saved = submit_host_save(project.store, project.root(), draft("doc/1"), revision(), std::nullopt);
  ASSERT_TRUE(saved) << saved.error().display();
  ASSERT_TRUE(saved->completion) << saved->completion.error().display();
  EXPECT_EQ(saved->view["status"], "completed");
  EXPECT_TRUE(fs::exists(root / "adr" / "0002.md"));

  // A save whose document operation ran while its own receipt stayed prepared.
  HostSaveRequest second = draft("doc/2");
  std::get<document::DocumentAction::CreateDraft>(
      std::get<HostChange::Document>(second.change.value).change.value)
      .path = "adr/0003.md";
  auto plan = prepare_backend(project.store, root, second);
  ASSERT_TRUE(plan) << plan.error().display();
  Receipt receipt{.plan = *plan, .phase = "prepared", .project_revision = plan->project_revision};
  receipt.preview_fingerprint = fingerprint_plan(receipt.plan);
  auto dir = mutation::prepare_mutation_directory(root);
  ASSERT_TRUE(dir);
  ASSERT_TRUE(mutation::write_new_file(dir->fd(), "receipt.json", core::codec::to_pretty_text(receipt)));
  ASSERT_TRUE(std::move(*dir).publish(*host_save_directory_name(project_id, second.request_key)));
  const auto& backend = std::get<Backend::Document>(plan->backend.value);
  auto written = document::preview_or_accept_document(
      project.store, root, backend.input, true, backend.preview["preview"]["fingerprint"].get<std::string>(),
      revision());
  ASSERT_TRUE(written && written->completion) << (written ? written->view.dump() : written.error().display());

  auto pending = submit_host_save(project.store, project.root(), second, revision(), std::nullopt);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->completion.error().text, "inspect the existing host request and explicitly recover it");
  auto inspected = inspect_host_save(project.store, project.root(), second.request_key);
  ASSERT_TRUE(inspected) << inspected.error().display();
  EXPECT_EQ((*inspected)["current_document"]["found"], true);
  auto recovered = recover_host_save(project.store, project.root(), second.request_key, revision());
  ASSERT_TRUE(recovered) << recovered.error().display();
  ASSERT_TRUE(recovered->completion) << recovered->completion.error().display();
  EXPECT_EQ(recovered->view["status"], "completed");
  EXPECT_TRUE(fs::exists(root / "adr" / "0003.md"));
}

TEST_F(HostDocumentSave, ADecisionKeepsEveryFieldFromAHostFieldSave) {
  const fs::path root = *store::sources::canonical_root(project.root());
  auto sources = store::sources::list_active_sources(project.store, project_id);
  ASSERT_TRUE(sources);
  std::string fingerprint;
  for (const auto& source : *sources)
    if (source.locator.ends_with("/adr/0001.md")) fingerprint = source.fingerprint;
  HostSaveRequest r = draft("decision/1");
  r.change = {HostChange::Fields{.kind = core::EntityKind::Decision,
                                 .target = "ADR-1",
                                 .source_fingerprint = fingerprint,
                                 .fields = Json{{"title", "Use Postgres"}}}};
  auto refused = prepare_backend(project.store, root, r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kFieldRestriction);
}

}  // namespace
}  // namespace kiv::runtime::host_save
