// A field save killed at any step of its submission or recovery leaves a
// state that recovery (or, before its directory exists, the same submission)
// finishes: each run is a child process that is killed on entry to its
// N-th call of one kind (the call never runs).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/host_save/host_save_apply.hpp"
#include "runtime/host_save/host_save_plan.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "runtime/testing/crash_runs.hpp"
#include "runtime/testing/host_save_project.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::runtime::host_save {
namespace {

namespace fs = std::filesystem;
using core::Json;

// These four variables carry a run's inputs from kill_at_every_step to the child. The root is also
// the switch: without it the child test skips itself, as in an ordinary run of the whole binary.
// The other three are read with no null check, so a run that sets the root must set all four.
constexpr const char* kRootVar = "KIV_HOST_SAVE_CRASH_ROOT";
constexpr const char* kModeVar = "KIV_HOST_SAVE_CRASH_MODE";
constexpr const char* kRequestVar = "KIV_HOST_SAVE_CRASH_REQUEST";
constexpr const char* kRevisionVar = "KIV_HOST_SAVE_CRASH_REVISION";

// The child: one submission or recovery of the save, its view printed after the marker.
TEST(HostSaveCrashChild, Run) {
  const char* root = std::getenv(kRootVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of the host save crash test";
  store::opening::StoreHandle store = testing::open_crash_store(root);
  const std::string mode = std::getenv(kModeVar);
  const uint64_t revision = std::stoull(std::getenv(kRevisionVar));
  auto request = core::codec::read_text<HostSaveRequest>(std::getenv(kRequestVar));
  ASSERT_TRUE(request);
  // Any mode other than "submit" runs the recovery, which gets only the request's key and the
  // revision.
  auto result = mode == "submit" ? submit_host_save(store, root, *request, revision, std::nullopt)
                                 : recover_host_save(store, root, request->request_key, revision);
  // A refused save is printed after the same marker as a finished one and fails no assertion here.
  std::printf("%s%s\n", std::string(testing::kCrashResultMarker).c_str(),
              result ? result->view.dump().c_str() : result.error().display().c_str());
}

// Binary mode keeps line endings as they are, so the comparisons below are byte for byte. A file
// that cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HostSaveCrash : public testing::HostSaveProject {
 protected:
  void SetUp() override {
    HostSaveProject::SetUp();
    // Skipping returns from SetUp at once, so root_, request_ and both texts stay unset and the
    // tests must not use them.
    if (!testing::crash_injection_usable()) GTEST_SKIP() << "the crash injection library is not built";
    root_ = root();
    request_ = request(fields(Json{{"title", "Survives a crash"}}), "crash-1");
    before_ = read_file(root_ / "work.yaml");
    auto plan = prepare_backend(project.store, root_, request_);
    ASSERT_TRUE(plan) << plan.error().display();
    plan_ = *plan;
    // The expected text comes from the plan, not from a copy written out in the test. std::get
    // throws unless the backend is Fields, so the request has to change something the record does
    // not already hold.
    after_ = std::get<Backend::Fields>(plan_.backend.value).after_text;
  }

  // After a kill: the ledger holds its before or after bytes, the key has at
  // most one proposal, and finishing the save applies it exactly once.
  void check_and_finish(const std::string& trace) {
    SCOPED_TRACE(trace);
    // Read before the store is opened, so the file is seen just as the kill left it.
    const std::string ledger = read_file(root_ / "work.yaml");
    EXPECT_TRUE(ledger == before_ || ledger == after_) << ledger;
    store::opening::StoreHandle store = testing::open_crash_store(root_);
    auto count = [&](const std::string& sql) {
      return store.connection.query_value<int64_t>(sql).value_or(-1);
    };
    EXPECT_LE(count("SELECT count(*) FROM mutation_proposals"), 1);
    auto receipt = load_host_save_receipt(root_, project_id, request_.request_key);
    ASSERT_TRUE(receipt) << receipt.error().display();
    // The killed child may have moved the project on, so the revision is read afresh; revision_
    // dates from before the run.
    auto current = store::sources::find_project_by_id(store, project_id);
    ASSERT_TRUE(current);
    // The receipt decides how to finish: with one, the save is recovered by its key; without one,
    // the same request is submitted again.
    auto finished = *receipt
                        ? recover_host_save(store, root_, request_.request_key, current->project_revision)
                        : submit_host_save(store, root_, request_, current->project_revision, std::nullopt);
    ASSERT_TRUE(finished) << finished.error().display();
    EXPECT_EQ(finished->view["status"], "completed") << finished->view.dump();
    EXPECT_EQ(read_file(root_ / "work.yaml"), after_);
    EXPECT_EQ(count("SELECT count(*) FROM mutation_proposals"), 1);
    // Counts the child's work and the finishing step together: a save applied before the kill and
    // applied again here would give 2.
    EXPECT_EQ(count("SELECT count(*) FROM events WHERE event_type='proposal.applied'"), 1);
    EXPECT_EQ(store.connection.query_value<std::string>("PRAGMA integrity_check").value_or("failed"), "ok");
  }

  void kill_at_every_step(const std::string& mode) {
    // This connection is closed before the project is kept, so it holds nothing open during the
    // copy.
    project.store.close();
    pristine_.keep(root_);
    const std::vector<std::pair<std::string, std::string>> env = {
        {kRootVar, root_.string()},
        {kModeVar, mode},
        {kRequestVar, core::codec::to_text(request_)},
        {kRevisionVar, std::to_string(revision_)}};
    // The qualified name is needed: without it the call would find this method instead of the free
    // function.
    testing::kill_at_every_step(pristine_, "HostSaveCrashChild.Run", env,
                                [&](const std::string& run) { check_and_finish(mode + ", " + run); });
  }

  testing::ProjectCopy pristine_;
  fs::path root_;
  HostSaveRequest request_;
  Plan plan_;
  std::string before_;
  std::string after_;
  uint64_t revision_ = 0;
};

TEST_F(HostSaveCrash, SubmissionKilledAtEveryStep) {
  if (IsSkipped()) return;
  revision_ = revision();
  kill_at_every_step("submit");
}

TEST_F(HostSaveCrash, RecoveryKilledAtEveryStep) {
  if (IsSkipped()) return;
  // Publishing comes before the revision is read and the project is kept, so the kept copy already
  // holds the prepared save that the child recovers.
  publish_prepared(request_);
  revision_ = revision();
  kill_at_every_step("recover");
}

}  // namespace
}  // namespace kiv::runtime::host_save
