// The mutation protocol killed at every step: its own test writer's note
// accepted (or recovered) in a child process killed on entry to its N-th call
// of each kind, and right after its N-th new file, for every N until a run
// ends. Whatever a run left, the note holds its old or its new text, its
// receipt reads, a recover (or, before any receipt, the same accept) finishes
// it, and a next write of the same note works.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "context/testing/store_project.hpp"
#include "core/codec/record.hpp"
#include "runtime/mutation/testing/note_writer.hpp"
#include "runtime/testing/crash_runs.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::mutation::protocol_crash_test {
namespace {

namespace fs = std::filesystem;
using notes::NoteRequest;

// These five variables carry one request from the fixture to the child process. kill_at_every_step
// fills them and ProtocolCrashChild reads them back, so a new argument has to be added on both
// sides.
constexpr const char* kRootVar = "KIV_NOTE_CRASH_ROOT";
constexpr const char* kModeVar = "KIV_NOTE_CRASH_MODE";
constexpr const char* kRequestVar = "KIV_NOTE_CRASH_REQUEST";
constexpr const char* kFingerprintVar = "KIV_NOTE_CRASH_FINGERPRINT";
constexpr const char* kRevisionVar = "KIV_NOTE_CRASH_REVISION";

// A file that cannot be opened reads as an empty string, which matches neither the old nor the new
// text, so a lost note fails the comparisons in check_and_finish.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The child: one accept or recover of the note, its view printed after the marker.
TEST(ProtocolCrashChild, Run) {
  // The root variable also serves as the switch: in an ordinary run of the test binary it is unset
  // and this test skips itself.
  const char* root = std::getenv(kRootVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of the protocol crash test";
  store::opening::StoreHandle store = runtime::testing::open_crash_store(root);
  // From here on the variables are read without a null check, so whoever sets the root must set
  // the other four too.
  const std::string mode = std::getenv(kModeVar);
  const uint64_t revision = std::stoull(std::getenv(kRevisionVar));
  auto request = core::codec::read_text<NoteRequest>(std::getenv(kRequestVar));
  ASSERT_TRUE(request);
  // Any mode other than "accept" recovers. The revision is the reviewed one for an accept and the
  // project's expected one for a recover, which needs only the request's key and no fingerprint.
  auto result =
      mode == "accept"
          ? notes::accept_note(store, root, *request,
                               {.preview = std::string(std::getenv(kFingerprintVar)), .revision = revision})
          : notes::recover_note(store, root, request->request_key, revision);
  // A refusal is printed after the marker like a view and does not fail the child.
  std::printf("%s%s\n", std::string(runtime::testing::kCrashResultMarker).c_str(),
              result ? result->view.dump().c_str() : result.error().display().c_str());
}

class ProtocolCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtime::testing::crash_injection_usable())
      GTEST_SKIP() << "the crash injection library is not built";
    project.write("work.yaml", "work_items:\n  W-1: {title: One, status: ready}\n");
    project.write("notes/a.txt", "before\n");
    project.write_manifest(
        "context_profile = \"minimal\"\n\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = "
        "\"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n");
    auto manifest = source::manifest::load_manifest(project.root());
    ASSERT_TRUE(manifest);
    auto summary = source::indexer::refresh_project_sources(project.store, project.root(), *manifest,
                                                            source::indexer::IndexMode::Refresh);
    ASSERT_TRUE(summary && summary->ok);
    project_id_ = summary->project_id;
    root_ = project.root();
    // Previewed once, before any run. The fingerprint and revision kept here are handed to each
    // child and to the accept that finishes a run killed before its receipt.
    auto previewed = notes::preview_note(project.store, root_, request_);
    ASSERT_TRUE(previewed) << previewed.error().display();
    fingerprint_ = previewed->view["preview"]["fingerprint"].get<std::string>();
    revision_ = previewed->view["project_revision"].get<uint64_t>();
  }

  // After a run: the note at its old or its new text, and the protocol finishing what was left.
  void check_and_finish(const std::string& run) {
    SCOPED_TRACE(run);
    const fs::path note = root_ / "notes" / "a.txt";
    const std::string held = file_bytes(note);
    EXPECT_TRUE(held == "before\n" || held == request_.text) << held;
    store::opening::StoreHandle store = runtime::testing::open_crash_store(root_);
    auto inspected = notes::inspect_note(store, root_, request_.request_key);
    ASSERT_TRUE(inspected) << inspected.error().display();
    // Read from the store after the run, so that recover gets the revision as the killed run left
    // it and not the one from the preview.
    const uint64_t current = store::sources::find_project_by_id(store, project_id_)->project_revision;
    // With a receipt found, recover finishes the write. Without one, the original accept is
    // repeated with the original review, and its success shows that the early kill left that
    // review valid.
    auto finished =
        inspected->view["found"] == true
            ? notes::recover_note(store, root_, request_.request_key, current)
            : notes::accept_note(store, root_, request_, {.preview = fingerprint_, .revision = revision_});
    ASSERT_TRUE(finished) << finished.error().display();
    EXPECT_EQ(finished->view["status"], "completed") << finished->view.dump();
    EXPECT_EQ(file_bytes(note), request_.text);
    // A query that fails becomes "failed", so it cannot pass for a sound database.
    EXPECT_EQ(store.connection.query_value<std::string>("PRAGMA integrity_check").value_or("failed"), "ok");
    // No temporary file may stay beside the note once the protocol has finished.
    for (const auto& entry : fs::directory_iterator(note.parent_path()))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".kiv-write-")) << entry.path();
  }

  // Another note to the same file, previewed and accepted.
  ::testing::AssertionResult write_again() {
    store::opening::StoreHandle store = runtime::testing::open_crash_store(root_);
    // The key and text are new because "crash-note" is already taken by the finished request. The
    // preview is new as well, since the note now holds "after\n" and the first fingerprint was
    // made over "before\n".
    const NoteRequest again{.version = 1, .request_key = "again", .path = "notes/a.txt", .text = "again\n"};
    auto previewed = notes::preview_note(store, root_, again);
    if (!previewed) return ::testing::AssertionFailure() << previewed.error().display();
    auto accepted =
        notes::accept_note(store, root_, again,
                           {.preview = previewed->view["preview"]["fingerprint"].get<std::string>(),
                            .revision = previewed->view["project_revision"].get<uint64_t>()});
    if (!accepted) return ::testing::AssertionFailure() << accepted.error().display();
    if (accepted->view["status"] != "completed")
      return ::testing::AssertionFailure() << accepted->view.dump();
    return ::testing::AssertionSuccess();
  }

  void kill_at_every_step(const std::string& mode) {
    // Closed before the project is copied, so the copy is not taken under this fixture's open
    // connection. From here on project.store is unusable, which is why check_and_finish and
    // write_again each open a store of their own.
    project.store.close();
    pristine_.keep(root_);
    runtime::testing::kill_at_every_step(
        pristine_, {.child_test = "ProtocolCrashChild.Run",
                    .env = {{kRootVar, root_.string()},
                            {kModeVar, mode},
                            {kRequestVar, core::codec::to_text(request_)},
                            {kFingerprintVar, fingerprint_},
                            {kRevisionVar, std::to_string(revision_)}},
                    .check = [&](const std::string& run) { check_and_finish(mode + ", " + run); },
                    .write_again = [&](const std::string&) { return write_again(); }});
  }

  context::testing::StoreProject project;
  std::string project_id_;
  fs::path root_;
  runtime::testing::ProjectCopy pristine_;
  // The text must differ from the "before\n" written in SetUp, or old and new could not be told
  // apart.
  NoteRequest request_{.version = 1, .request_key = "crash-note", .path = "notes/a.txt", .text = "after\n"};
  std::string fingerprint_;
  uint64_t revision_ = 0;
};

TEST_F(ProtocolCrash, AcceptKilledAtEveryStep) {
  if (IsSkipped()) return;
  kill_at_every_step("accept");
}

TEST_F(ProtocolCrash, RecoverKilledAtEveryStep) {
  if (IsSkipped()) return;
  // A read-only note stops the accept with its receipt prepared.
  const fs::path note = root_ / "notes" / "a.txt";
  ::chmod(note.c_str(), 0444);
  auto stopped =
      notes::accept_note(project.store, root_, request_, {.preview = fingerprint_, .revision = revision_});
  ::chmod(note.c_str(), 0644);
  ASSERT_TRUE(stopped) << stopped.error().display();
  // The recover runs need a receipt that is prepared but not completed. kill_at_every_step takes
  // its copy after this point, so the copy holds that receipt and a note that is writable again.
  ASSERT_EQ(stopped->view["phase"], "prepared") << stopped->view.dump();
  kill_at_every_step("recover");
}

}  // namespace
}  // namespace kiv::runtime::mutation::protocol_crash_test
