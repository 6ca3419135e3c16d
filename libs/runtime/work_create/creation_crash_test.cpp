// A creation killed at any step of its accept or recover leaves a state that
// a recover (or, before any receipt, the same accept) finishes: each run is a
// child process that is killed on entry to its N-th call of one kind
// (the call never runs), for every such kind and every N until a run ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "runtime/testing/crash_runs.hpp"
#include "runtime/testing/management_project.hpp"
#include "runtime/testing/write_again.hpp"
#include "runtime/work_create/work_creation.hpp"
#include "store/opening/store_open.hpp"
#include "store/work/work_listing.hpp"

namespace kiv::runtime::work_create {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* kRootVar = "KIV_CREATION_CRASH_ROOT";
constexpr const char* kModeVar = "KIV_CREATION_CRASH_MODE";
constexpr const char* kFingerprintVar = "KIV_CREATION_CRASH_FINGERPRINT";
constexpr const char* kRevisionVar = "KIV_CREATION_CRASH_REVISION";
constexpr std::string_view kRequestKey = "crash-1";
constexpr std::string_view kTitle = "Survives a crash";

CreateWorkInput request() {
  return CreateWorkInput{.version = 1, .request_key = std::string(kRequestKey), .title = std::string(kTitle)};
}

// The child: one accept or recover of the creation, its view printed after the marker.
TEST(CreationCrashChild, Run) {
  const char* root = std::getenv(kRootVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of the creation crash test";
  store::opening::StoreHandle store = testing::open_crash_store(root);
  const std::string mode = std::getenv(kModeVar);
  const uint64_t revision = std::stoull(std::getenv(kRevisionVar));
  auto result = mode == "accept" ? create_work(store, root, request(), true,
                                               std::string(std::getenv(kFingerprintVar)), revision)
                                 : recover_creation(store, root, kRequestKey, revision);
  std::printf("%s%s\n", std::string(testing::kCrashResultMarker).c_str(),
              result ? result->view.dump().c_str() : result.error().display().c_str());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CreationCrash : public testing::ManagementProject {
 protected:
  void SetUp() override {
    ManagementProject::SetUp();
    if (!testing::crash_injection_usable()) GTEST_SKIP() << "the crash injection library is not built";
    root_ = project.root();
    before_ = read_file(root_ / "work.yaml");
  }

  // Keeps the project as it is now (store closed) for every run to start from.
  void keep_pristine() {
    project.store.close();
    pristine_.keep(root_);
  }

  // After a kill: the ledger holds its before or after bytes, the request has
  // no directory or a readable receipt, and finishing it creates exactly one item.
  void check_and_finish(const std::string& trace) {
    SCOPED_TRACE(trace);
    const std::string ledger = read_file(root_ / "work.yaml");
    EXPECT_TRUE(ledger == before_ || ledger == after_) << ledger;
    auto receipt = load_creation_receipt(root_, project_id, kRequestKey);
    ASSERT_TRUE(receipt) << receipt.error().display();
    store::opening::StoreHandle store = testing::open_crash_store(root_);
    auto current = store::sources::find_project_by_id(store, project_id);
    ASSERT_TRUE(current);
    auto finished = *receipt ? recover_creation(store, root_, kRequestKey, current->project_revision)
                             : create_work(store, root_, request(), true, fingerprint_, revision_);
    ASSERT_TRUE(finished) << finished.error().display();
    EXPECT_EQ(finished->view["status"], "completed") << finished->view.dump();
    EXPECT_EQ(read_file(root_ / "work.yaml"), after_);
    auto items = store::work::list_work_items(store, project_id);
    ASSERT_TRUE(items);
    size_t created = 0;
    for (const auto& item : *items) created += item.record.title == kTitle ? 1 : 0;
    EXPECT_EQ(created, 1u);
    EXPECT_EQ(store.connection.query_value<std::string>("PRAGMA integrity_check").value_or("failed"), "ok");
    for (const auto& entry : fs::directory_iterator(root_))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".kiv-write-")) << entry.path();
  }

  // The ledger takes another creation once the killed one is finished.
  void kill_at_every_step(const std::string& mode) {
    testing::kill_at_every_step(
        pristine_, {.child_test = "CreationCrashChild.Run",
                    .env = {{kRootVar, root_.string()},
                            {kModeVar, mode},
                            {kFingerprintVar, fingerprint_},
                            {kRevisionVar, std::to_string(revision_)}},
                    .check = [&](const std::string& run) { check_and_finish(mode + ", " + run); },
                    .write_again =
                        [&](const std::string&) {
                          store::opening::StoreHandle store = testing::open_crash_store(root_);
                          return testing::create_work_again(store, root_);
                        }});
  }

  testing::ProjectCopy pristine_;
  fs::path root_;
  std::string before_;
  std::string after_;
  std::string fingerprint_;
  uint64_t revision_ = 0;
};

TEST_F(CreationCrash, AcceptKilledAtEveryStep) {
  if (IsSkipped()) return;
  auto previewed = create_work(project.store, root_, request(), false, std::nullopt, std::nullopt);
  ASSERT_TRUE(previewed) << previewed.error().display();
  fingerprint_ = previewed->view["preview"]["fingerprint"].get<std::string>();
  revision_ = previewed->view["project_revision"].get<uint64_t>();
  after_ = previewed->view["preview"]["after_text"].get<std::string>();
  keep_pristine();
  kill_at_every_step("accept");
}

// The accept (the ledger published whole, the receipt, the store's commit)
// killed by the injection library stops where strace's injection stops it.
TEST_F(CreationCrash, TheInjectionLibraryKillsWhereATracerKills) {
  if (IsSkipped()) return;
  if (!testing::tracer::usable()) GTEST_SKIP() << "strace is not available or cannot trace";
  auto previewed = create_work(project.store, root_, request(), false, std::nullopt, std::nullopt);
  ASSERT_TRUE(previewed) << previewed.error().display();
  fingerprint_ = previewed->view["preview"]["fingerprint"].get<std::string>();
  revision_ = previewed->view["project_revision"].get<uint64_t>();
  keep_pristine();
  testing::tracer::expect_injection_matches(pristine_, root_, "CreationCrashChild.Run",
                                            {{kRootVar, root_.string()},
                                             {kModeVar, "accept"},
                                             {kFingerprintVar, fingerprint_},
                                             {kRevisionVar, std::to_string(revision_)}});
}

TEST_F(CreationCrash, RecoverKilledAtEveryStep) {
  if (IsSkipped()) return;
  auto previewed = create_work(project.store, root_, request(), false, std::nullopt, std::nullopt);
  ASSERT_TRUE(previewed);
  fingerprint_ = previewed->view["preview"]["fingerprint"].get<std::string>();
  revision_ = previewed->view["project_revision"].get<uint64_t>();
  after_ = previewed->view["preview"]["after_text"].get<std::string>();
  // A read-only ledger stops the accept with its receipt prepared.
  ::chmod((root_ / "work.yaml").c_str(), 0444);
  auto stopped = create_work(project.store, root_, request(), true, fingerprint_, revision_);
  ASSERT_TRUE(stopped);
  ASSERT_EQ(stopped->view["phase"], "prepared");
  ::chmod((root_ / "work.yaml").c_str(), 0644);
  keep_pristine();
  kill_at_every_step("recover");
}

}  // namespace
}  // namespace kiv::runtime::work_create
