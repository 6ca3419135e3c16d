// A batch killed at any step of its accept or recover leaves every file at its
// before or after bytes, a recover (or, before any receipt, the same accept)
// finishes it, and its sources then take new writes: each run is a child
// process that is killed on entry to its N-th call of one kind (the call
// never runs), for every kind and N until a run ends, or that kills itself
// right after creating its N-th new file. The same killed runs give the
// pending states in which other writers are held off and a stuck batch
// releases its intents.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "platform/publish.hpp"
#include "runtime/testing/batch_project.hpp"
#include "runtime/testing/crash_runs.hpp"
#include "runtime/testing/write_again.hpp"
#include "runtime/work_create/work_creation.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::runtime::batch {
namespace crash_test {

namespace fs = std::filesystem;
using core::Json;
using testing::read_file;

constexpr const char* kRootVar = "KIV_BATCH_CRASH_ROOT";
constexpr const char* kModeVar = "KIV_BATCH_CRASH_MODE";
constexpr const char* kRequestVar = "KIV_BATCH_CRASH_REQUEST";
constexpr const char* kFingerprintVar = "KIV_BATCH_CRASH_FINGERPRINT";
constexpr const char* kRevisionVar = "KIV_BATCH_CRASH_REVISION";
const char* const kFiles[] = {"work.yaml", "adr/0001.md", "adr/0002.md"};

// The child: one accept or recover of the batch, its view printed after the marker.
TEST(BatchCrashChild, Run) {
  const char* root = std::getenv(kRootVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of the batch crash test";
  store::opening::StoreHandle store = testing::open_crash_store(root);
  auto request = core::codec::read_text<BatchRequest>(std::getenv(kRequestVar));
  ASSERT_TRUE(request) << request.error().display();
  const std::string mode = std::getenv(kModeVar);
  const uint64_t revision = std::stoull(std::getenv(kRevisionVar));
  auto result = mode == "accept" ? preview_or_apply_batch(store, root, *request, true,
                                                          std::string(std::getenv(kFingerprintVar)), revision)
                                 : recover_batch(store, root, request->request_key, revision);
  std::printf("%s%s\n", std::string(testing::kCrashResultMarker).c_str(),
              result ? result->view.dump().c_str() : result.error().display().c_str());
}

class BatchCrash : public testing::BatchProject {
 protected:
  void SetUp() override {
    BatchProject::SetUp();
    if (!testing::crash_injection_usable()) GTEST_SKIP() << "the crash injection library is not built";
    root_ = project.root();
    request_ = three_files();
    auto previewed = preview(request_);
    ASSERT_TRUE(previewed) << previewed.error().display();
    fingerprint_ = previewed->view["preview"]["fingerprint"];
    revision_ = previewed->view["project_revision"];
    for (const char* file : kFiles) before_.push_back(read_file(root_ / file));
    for (const auto& entry : previewed->view["preview"]["files"]) after_.push_back(entry["after_text"]);
  }

  void keep_pristine() {
    project.store.close();
    pristine_.keep(root_);
  }

  testing::CrashEnv child_env(const std::string& mode) const {
    return {{kRootVar, root_.string()},
            {kModeVar, mode},
            {kRequestVar, core::codec::to_text(request_)},
            {kFingerprintVar, fingerprint_},
            {kRevisionVar, std::to_string(revision_)}};
  }

  bool run_killed(const std::string& mode, const std::string& call, int n) {
    return testing::run_killed("BatchCrashChild.Run", call, n, child_env(mode));
  }

  // "before" or "after" per planned file; anything else fails the test.
  std::vector<std::string> file_states() {
    std::vector<std::string> states;
    for (size_t i = 0; i < 3; ++i) {
      const std::string bytes = read_file(root_ / kFiles[i]);
      EXPECT_TRUE(bytes == before_[i] || bytes == after_[i]) << kFiles[i] << ": " << bytes;
      states.push_back(bytes == after_[i] ? "after" : "before");
    }
    return states;
  }

  uint64_t current_revision(store::opening::StoreHandle& store) {
    return store::sources::find_project_by_id(store, project_id)->project_revision;
  }

  // Recovers with the current revision, or accepts again when no receipt was left.
  BatchResponse finish(store::opening::StoreHandle& store) {
    auto receipt = load_batch_receipt(root_, project_id, request_.request_key);
    EXPECT_TRUE(receipt) << receipt.error().display();
    auto finished = receipt && *receipt
                        ? recover_batch(store, root_, request_.request_key, current_revision(store))
                        : preview_or_apply_batch(store, root_, request_, true, fingerprint_, revision_);
    EXPECT_TRUE(finished) << finished.error().display();
    return finished ? std::move(*finished) : BatchResponse{};
  }

  // The state a run left: each planned file at its before or after bytes, the store whole.
  void check_state() {
    file_states();
    store::opening::StoreHandle store = testing::open_crash_store(root_);
    EXPECT_EQ(store.connection.query_value<std::string>("PRAGMA integrity_check").value_or("failed"), "ok");
  }

  // The recover (or the accept again) completes it: every file written, no intent and no
  // staged file of the batch's own left.
  ::testing::AssertionResult finish_completes() {
    store::opening::StoreHandle store = testing::open_crash_store(root_);
    BatchResponse finished = finish(store);
    if (finished.view["status"] != "completed" || finished.view["applied_files"] != Json::array({0, 1, 2}))
      return ::testing::AssertionFailure() << finished.view.dump();
    if (file_states() != std::vector<std::string>{"after", "after", "after"})
      return ::testing::AssertionFailure() << "a planned file is not at its after bytes";
    if (!intents().empty()) return ::testing::AssertionFailure() << "an intent is left";
    for (const fs::path& dir : {root_, root_ / "adr", root_ / ".kiv" / "mutations"})
      for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".kiv-write-") || name.ends_with(".intent.tmp") ||
            (name.starts_with(".") && name.find(".intent.") != std::string::npos))
          return ::testing::AssertionFailure() << "left behind: " << entry.path();
      }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult write_again() {
    store::opening::StoreHandle store = testing::open_crash_store(root_);
    return testing::create_work_again(store, root_);
  }

  void kill_at_every_step(const std::string& mode) {
    testing::kill_at_every_step(pristine_,
                                {.child_test = "BatchCrashChild.Run",
                                 .env = child_env(mode),
                                 .check = [&](const std::string&) { check_state(); },
                                 .recover = [&](const std::string&) { return finish_completes(); },
                                 .write_again = [&](const std::string&) { return write_again(); }});
  }

  // A read-only file stops the accept with its receipt prepared, before any intent or file written.
  void stop_prepared() {
    ::chmod((root_ / kFiles[2]).c_str(), 0444);
    auto stopped =
        accept(request_, Json{{"preview", {{"fingerprint", fingerprint_}}}, {"project_revision", revision_}});
    ::chmod((root_ / kFiles[2]).c_str(), 0644);
    ASSERT_TRUE(stopped);
    ASSERT_EQ(stopped->view["phase"], "prepared");
  }

  // The intent beside the lock of the ledger's source.
  fs::path ledger_intent() {
    return root_ / ".kiv" / "mutations" / (core::ulid::canonical(source("work.yaml").id) + ".intent");
  }

  // Restores the pristine project and kills accepts at successive renames until `wanted` holds of the
  // planned files; false when no run gave that state.
  bool kill_accept_until(const std::function<bool(const std::vector<std::string>&)>& wanted) {
    for (int n = 1; n <= testing::kMaxCrashCalls; ++n) {
      pristine_.restore();
      if (run_killed("accept", "renameat", n)) return false;
      if (!intents().empty() && wanted(file_states())) return true;
    }
    return false;
  }

  testing::ProjectCopy pristine_;
  fs::path root_;
  BatchRequest request_;
  std::string fingerprint_;
  uint64_t revision_ = 0;
  std::vector<std::string> before_;
  std::vector<std::string> after_;
};

TEST_F(BatchCrash, AcceptKilledAtEveryStep) {
  if (IsSkipped()) return;
  keep_pristine();
  kill_at_every_step("accept");
}

TEST_F(BatchCrash, RecoverKilledAtEveryStep) {
  if (IsSkipped()) return;
  stop_prepared();
  keep_pristine();
  kill_at_every_step("recover");
}

// A batch stopped between creating an intent and its first write into it
// leaves nothing under the intent's name (the intent is published whole);
// one left torn by an older writer (empty, or a beginning of the owner's
// bytes) or staged under a temporary name is the batch's own to its recover,
// which finishes, and the source takes new writes again.
TEST_F(BatchCrash, ATornIntentOfItsOwnIsFinishedByItsRecover) {
  if (IsSkipped()) return;
  const fs::path intent = ledger_intent();
  const std::string owner = *request_identity_hash(project_id, request_.request_key);
  stop_prepared();
  ASSERT_TRUE(intents().empty());
  keep_pristine();

  pristine_.restore();
  testing::run_killed_writing("BatchCrashChild.Run", intent, child_env("recover"));
  check_state();
  EXPECT_TRUE(finish_completes()) << "killed at the first write into its intent";
  EXPECT_TRUE(write_again());

  const std::vector<std::pair<std::string, std::string>> torn = {
      {intent.filename().string(), ""},
      {intent.filename().string(), owner.substr(0, 10)},
      {platform::staged_name(intent.filename().string()), owner.substr(0, 3)},
  };
  for (const auto& [name, bytes] : torn) {
    SCOPED_TRACE(name + " holding \"" + bytes + "\"");
    pristine_.restore();
    std::ofstream(intent.parent_path() / name, std::ios::binary) << bytes;
    EXPECT_TRUE(finish_completes());
    EXPECT_TRUE(write_again());
  }
}

TEST_F(BatchCrash, PendingBatchHoldsOffOtherWritersAndRecoverWritesOnlyWhatIsLeft) {
  if (IsSkipped()) return;
  keep_pristine();
  // Killed after the second file and its receipt: the third is still to write.
  ASSERT_TRUE(kill_accept_until([&](const std::vector<std::string>& states) {
    auto receipt = load_batch_receipt(root_, project_id, request_.request_key);
    return states == std::vector<std::string>{"after", "after", "before"} && receipt && *receipt &&
           (*receipt)->applied_files.size() == 2;
  }));
  store::opening::StoreHandle store = testing::open_crash_store(root_);
  auto receipt = load_batch_receipt(root_, project_id, request_.request_key);
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->applied_files, (std::vector<uint64_t>{0, 1}));

  const work_create::CreateWorkInput creation{.version = 1, .request_key = "create-1", .title = "Blocked"};
  auto previewed = work_create::create_work(store, root_, creation, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(previewed) << previewed.error().display();
  auto blocked = work_create::create_work(store, root_, creation, true,
                                          previewed->view["preview"]["fingerprint"].get<std::string>(),
                                          previewed->view["project_revision"].get<uint64_t>());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text,
            "source has a pending batch; inspect its receipt and explicitly recover it before another write");

  struct stat first {
  }, second{};
  ASSERT_EQ(::stat((root_ / kFiles[0]).c_str(), &first), 0);
  ASSERT_EQ(::stat((root_ / kFiles[1]).c_str(), &second), 0);
  auto recovered = recover_batch(store, root_, request_.request_key, current_revision(store));
  ASSERT_TRUE(recovered);
  ASSERT_TRUE(recovered->completion) << recovered->view.dump();
  EXPECT_EQ(recovered->view["applied_files"], Json::array({0, 1, 2}));
  EXPECT_TRUE(intents().empty());
  struct stat first_after {
  }, second_after{};
  ASSERT_EQ(::stat((root_ / kFiles[0]).c_str(), &first_after), 0);
  ASSERT_EQ(::stat((root_ / kFiles[1]).c_str(), &second_after), 0);
  EXPECT_EQ(first_after.st_ino, first.st_ino) << "a file already written is not written again";
  EXPECT_EQ(second_after.st_ino, second.st_ino);
}

// A batch whose dependency changed can never finish: with nothing of it written it is withdrawn,
// its key free; with a file written it is stopped for review. Either way its intents go, so no
// source stays blocked for good.
TEST_F(BatchCrash, StuckBatchSettlesAndReleasesItsIntents) {
  if (IsSkipped()) return;
  keep_pristine();
  for (const bool written : {false, true}) {
    SCOPED_TRACE(written ? "a file written" : "nothing written");
    ASSERT_TRUE(kill_accept_until([&](const std::vector<std::string>& states) {
      return states[0] == (written ? "after" : "before") && states[1] == "before";
    }));
    ASSERT_FALSE(intents().empty());
    project.write("other.yaml", "work_items:\n  - {id: O, title: O changed, status: ready}\n");
    store::opening::StoreHandle store = testing::open_crash_store(root_);
    auto recovered = recover_batch(store, root_, request_.request_key, current_revision(store));
    ASSERT_TRUE(recovered) << recovered.error().display();
    ASSERT_FALSE(recovered->completion);
    EXPECT_TRUE(
        recovered->completion.error().text.starts_with("a dependency source changed since batch review; "))
        << recovered->completion.error().text;
    EXPECT_EQ(recovered->view["status"], written ? "requires_review" : "withdrawn");
    EXPECT_TRUE(intents().empty());
    EXPECT_EQ(load_batch_receipt(root_, project_id, request_.request_key).value_or(std::nullopt).has_value(),
              written);
    if (written) {
      auto again = recover_batch(store, root_, request_.request_key, current_revision(store));
      ASSERT_TRUE(again) << again.error().display();
      EXPECT_EQ(again->view["status"], "requires_review");
      EXPECT_EQ(again->completion.error().text, recovered->completion.error().text);
    }
  }
}

}  // namespace crash_test
}  // namespace kiv::runtime::batch
