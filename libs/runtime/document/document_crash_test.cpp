// A document request killed at any step of its accept or recover leaves a
// state that a recover (or, before any receipt, the same accept) finishes:
// each run is a child process that is killed on entry to its N-th call of
// one kind, for every such kind and every N until a run ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "context/testing/store_project.hpp"
#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "runtime/document/document_writer.hpp"
#include "runtime/testing/crash_runs.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::document {
namespace {

namespace fs = std::filesystem;
using core::Json;

// These variables carry the reviewed request from the fixture to the child process. The root also
// acts as the switch: without it the child test skips itself, as it does in an ordinary run of the
// test binary.
constexpr const char* kRootVar = "KIV_DOCUMENT_CRASH_ROOT";
constexpr const char* kModeVar = "KIV_DOCUMENT_CRASH_MODE";
constexpr const char* kRequestVar = "KIV_DOCUMENT_CRASH_REQUEST";
constexpr const char* kFingerprintVar = "KIV_DOCUMENT_CRASH_FINGERPRINT";
constexpr const char* kRevisionVar = "KIV_DOCUMENT_CRASH_REVISION";
constexpr std::string_view kRequestKey = "crash-doc";
// Holds "## Rationale" exactly once, the fragment that preview_edit replaces.
constexpr std::string_view kCrashDecision =
    "---\nid: ADR-1\ntitle: Use SQLite\nstatus: accepted\n---\n# Use SQLite\n\n## Rationale\n\nIt is "
    "small.\n";

// A file that cannot be opened reads as an empty string, so callers that must tell absent from
// empty check for existence first.
std::string crash_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The child: one accept or recover of the request, its view printed after the marker.
TEST(DocumentCrashChild, Run) {
  const char* root = std::getenv(kRootVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of the document crash test";
  store::opening::StoreHandle store = testing::open_crash_store(root);
  // The remaining variables are read without a null check and must be set whenever the root is;
  // kill_at_every_step passes all five together.
  const std::string mode = std::getenv(kModeVar);
  const uint64_t revision = std::stoull(std::getenv(kRevisionVar));
  auto request = core::codec::read_text<DocumentRequest>(std::getenv(kRequestVar));
  ASSERT_TRUE(request);
  // Any mode other than "accept" recovers. Recovery takes just the request key and the revision,
  // since the plan is already in the receipt.
  auto result = mode == "accept"
                    ? preview_or_accept_document(store, root, *request, true,
                                                 std::string(std::getenv(kFingerprintVar)), revision)
                    : recover_document(store, root, kRequestKey, revision);
  // An error is printed in the same place as a view and does not fail the child test.
  std::printf("%s%s\n", std::string(testing::kCrashResultMarker).c_str(),
              result ? result->view.dump().c_str() : result.error().display().c_str());
}

// Each test previews a request, may stop it at a prepared receipt, then has the accept or the
// recover killed step by step. The preview leaves its request, target, fingerprint, revision and
// expected text in the fields, from which the child's environment and all later checks are built.
class DocumentCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::crash_injection_usable()) GTEST_SKIP() << "the crash injection library is not built";
    project.write("work.yaml", "work_items:\n  W-1: {title: One, status: ready}\n");
    project.write("adr/0001.md", kCrashDecision);
    project.write_manifest(
        "\n[[sources]]\ndomain = \"decisions\"\nrole = \"primary\"\npath = \"adr\"\nadapter = "
        "\"markdown-directory-v1\"\n\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = "
        "\"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n");
    auto manifest = source::manifest::load_manifest(project.root());
    ASSERT_TRUE(manifest);
    // The files and the manifest have to be in place before this refresh, which registers the
    // decision as a source; the edit needs its id and fingerprint.
    auto summary = source::indexer::refresh_project_sources(project.store, project.root(), *manifest,
                                                            source::indexer::IndexMode::Refresh);
    ASSERT_TRUE(summary && summary->ok);
    project_id = summary->project_id;
    root_ = project.root();
  }

  // Previews `request` and keeps what the accept and the checks need.
  void preview(const DocumentRequest& request, const fs::path& target) {
    request_ = request;
    target_ = target;
    // Taken before the request can touch the target. A draft's target does not exist yet, so
    // `before_` stays empty, and check_and_finish uses that to choose which states are acceptable
    // after a kill.
    before_ = fs::exists(target) ? std::optional<std::string>(crash_file_bytes(target)) : std::nullopt;
    auto previewed =
        preview_or_accept_document(project.store, root_, request, false, std::nullopt, std::nullopt);
    ASSERT_TRUE(previewed) << previewed.error().display();
    // The accept must present this fingerprint and revision, while `after_` is the exact text the
    // finished file is compared with.
    fingerprint_ = previewed->view["preview"]["fingerprint"].get<std::string>();
    revision_ = previewed->view["project_revision"].get<uint64_t>();
    after_ = previewed->view["preview"]["after_text"].get<std::string>();
  }

  // The request names its path relative to the project, while the checks need the absolute target;
  // both must mean the same file.
  void preview_draft() {
    preview({.version = 1,
             .request_key = std::string(kRequestKey),
             .change = {DocumentAction::CreateDraft{
                 .path = "adr/0002.md", .title = "Use a queue", .body = "Why.\n"}}},
            root_ / "adr" / "0002.md");
  }

  void preview_edit() {
    auto sources = store::sources::list_active_sources(project.store, project_id);
    ASSERT_TRUE(sources);
    store::records::Source decision;
    // The id is assigned by the indexer, so the source is found by the end of its locator.
    for (const auto& source : *sources)
      if (source.locator.ends_with("/adr/0001.md")) decision = source;
    preview({.version = 1,
             .request_key = std::string(kRequestKey),
             .change = {DocumentAction::Edit{.source_id = decision.id,
                                             .source_fingerprint = decision.fingerprint,
                                             .edit = {DocumentEdit::Fragment{"## Rationale", "## Why"}}}}},
            root_ / "adr" / "0001.md");
  }

  // Accepts the previewed request while `path` has the mode `blocking`, which stops it
  // with its receipt prepared, then gives `path` the mode `usual` back.
  void stop_prepared(const fs::path& path, mode_t blocking, mode_t usual) {
    ::chmod(path.c_str(), blocking);
    // The mode is given back before the assertions, because a failing ASSERT leaves the function
    // at once and would otherwise leave the path blocked for the cleanup. The phase check ensures
    // that the recover tests really start from an unfinished request.
    auto stopped = preview_or_accept_document(project.store, root_, request_, true, fingerprint_, revision_);
    ::chmod(path.c_str(), usual);
    ASSERT_TRUE(stopped) << stopped.error().display();
    ASSERT_EQ(stopped->view["phase"], "prepared") << stopped->view.dump();
  }

  // Judges the project after a killed run, in this order: the target is whole, the request can be
  // finished, and the finished state is complete. The first check has to precede the finishing
  // call, which would hide a half-written file.
  void check_and_finish(const std::string& trace) {
    SCOPED_TRACE(trace);
    // An edited document must hold the old or the new bytes in full; a draft must be absent or
    // complete. A truncated file fails in both cases.
    if (before_)
      EXPECT_TRUE(crash_file_bytes(target_) == *before_ || crash_file_bytes(target_) == after_);
    else
      EXPECT_TRUE(!fs::exists(target_) || crash_file_bytes(target_) == after_);
    // The receipt decides how to go on. With one, the request is recovered; with none, the run
    // died before storing it, and the same accept is repeated with its original fingerprint and
    // revision.
    auto receipt = load_document_receipt(root_, project_id, kRequestKey);
    ASSERT_TRUE(receipt) << receipt.error().display();
    store::opening::StoreHandle store = testing::open_crash_store(root_);
    // The revision is read again for the recovery because the killed run may have advanced it past
    // `revision_`.
    auto current = store::sources::find_project_by_id(store, project_id);
    ASSERT_TRUE(current);
    auto finished = *receipt
                        ? recover_document(store, root_, kRequestKey, current->project_revision)
                        : preview_or_accept_document(store, root_, request_, true, fingerprint_, revision_);
    ASSERT_TRUE(finished) << finished.error().display();
    EXPECT_EQ(finished->view["status"], "completed") << finished->view.dump();
    EXPECT_EQ(crash_file_bytes(target_), after_);
    // A query that fails becomes "failed" and so fails the comparison as well.
    EXPECT_EQ(store.connection.query_value<std::string>("PRAGMA integrity_check").value_or("failed"), "ok");
    // No temporary write file may remain beside the target once the request is finished.
    for (const auto& entry : fs::directory_iterator(target_.parent_path()))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".kiv-write-")) << entry.path();
  }

  // Another edit of the same document, previewed and accepted, once the killed request is finished.
  ::testing::AssertionResult edit_again() {
    store::opening::StoreHandle store = testing::open_crash_store(root_);
    auto sources = store::sources::list_active_sources(store, project_id);
    if (!sources) return ::testing::AssertionFailure() << sources.error().display();
    // The leading slash makes the match start at a component: "/adr/0001.md" does not match a
    // locator ending in "old-adr/0001.md".
    const std::string relative = "/" + target_.lexically_relative(root_).string();
    for (const auto& source : *sources) {
      if (!source.locator.ends_with(relative)) continue;
      // A new request key makes this a separate request, and the fingerprint comes from the fresh
      // listing because the finished request changed the document. Appending to `after_`
      // guarantees that the text differs.
      const DocumentRequest again{
          .version = 1,
          .request_key = "edit-again",
          .change = {DocumentAction::Edit{.source_id = source.id,
                                          .source_fingerprint = source.fingerprint,
                                          .edit = {DocumentEdit::Replace{after_ + "\nWritten again.\n"}}}}};
      auto previewed = preview_or_accept_document(store, root_, again, false, std::nullopt, std::nullopt);
      if (!previewed) return ::testing::AssertionFailure() << previewed.error().display();
      auto accepted =
          preview_or_accept_document(store, root_, again, true, previewed->view["preview"]["fingerprint"],
                                     previewed->view["project_revision"].get<uint64_t>());
      if (!accepted) return ::testing::AssertionFailure() << accepted.error().display();
      if (accepted->view["status"] != "completed")
        return ::testing::AssertionFailure() << accepted->view.dump();
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no source for " << relative;
  }

  // The store is closed before the folder is copied, so the copy is not taken under an open
  // connection; the child and the checks open handles of their own. Call this after the preview
  // and any prepared stop, since the copy has to contain their results.
  void kill_at_every_step(const std::string& mode) {
    project.store.close();
    pristine_.keep(root_);
    testing::kill_at_every_step(
        pristine_, {.child_test = "DocumentCrashChild.Run",
                    .env = {{kRootVar, root_.string()},
                            {kModeVar, mode},
                            {kRequestVar, core::codec::to_text(request_)},
                            {kFingerprintVar, fingerprint_},
                            {kRevisionVar, std::to_string(revision_)}},
                    .check = [&](const std::string& run) { check_and_finish(mode + ", " + run); },
                    .write_again = [&](const std::string&) { return edit_again(); }});
  }

  context::testing::StoreProject project;
  std::string project_id;
  fs::path root_;
  testing::ProjectCopy pristine_;
  DocumentRequest request_;
  fs::path target_;
  // Empty for a draft, which differs from a present but empty file.
  std::optional<std::string> before_;
  std::string after_;
  std::string fingerprint_;
  uint64_t revision_ = 0;
};

// Starts without a receipt, so a kill before one is stored leads to a repeated accept and a later
// kill to a recovery.
TEST_F(DocumentCrash, DraftAcceptKilledAtEveryStep) {
  if (IsSkipped()) return;
  preview_draft();
  kill_at_every_step("accept");
}

// The copy already contains the prepared receipt, so the killed runs cover the recovery alone.
TEST_F(DocumentCrash, DraftRecoverKilledAtEveryStep) {
  if (IsSkipped()) return;
  preview_draft();
  // A read-only directory stops the accept with its receipt prepared.
  stop_prepared(root_ / "adr", 0555, 0755);
  kill_at_every_step("recover");
}

TEST_F(DocumentCrash, EditAcceptKilledAtEveryStep) {
  if (IsSkipped()) return;
  preview_edit();
  kill_at_every_step("accept");
}

// Here the document itself is blocked, not its directory as for the draft, because an edit has an
// existing file to protect.
TEST_F(DocumentCrash, EditRecoverKilledAtEveryStep) {
  if (IsSkipped()) return;
  preview_edit();
  // A read-only document stops the accept with its receipt prepared.
  stop_prepared(target_, 0444, 0644);
  kill_at_every_step("recover");
}

}  // namespace
}  // namespace kiv::runtime::document
