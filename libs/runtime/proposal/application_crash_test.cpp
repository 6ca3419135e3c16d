// An application killed at any step of its apply or recover leaves the ledger
// with its before or after bytes and a state that recover (or, before the
// start was recorded, a new apply) finishes with exactly one finish event.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/proposal/proposal_application.hpp"
#include "runtime/testing/application_project.hpp"
#include "runtime/testing/crash_runs.hpp"
#include "store/mutation_apply/application.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::runtime::proposal {
namespace {

namespace fs = std::filesystem;
using core::mutation::ProposalStatus;

// The parent passes the project, the mode and the proposal id to its child through these
// variables.
constexpr const char* kRootVar = "KIV_APPLY_CRASH_ROOT";
constexpr const char* kModeVar = "KIV_APPLY_CRASH_MODE";
constexpr const char* kProposalVar = "KIV_APPLY_CRASH_PROPOSAL";

using testing::read_file;

// Applies (or recovers) at the project's current revision.
core::Result<proposal::ProposalApplyResponse> run_application(store::opening::StoreHandle& store,
                                                              const fs::path& root, const std::string& id,
                                                              bool recover) {
  // The revision is read right before the call, so a run after a kill is not refused for naming
  // the revision of an earlier run.
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project, store::sources::find_project_by_root(store, root));
  return apply_or_recover_application(store, root, project.id,
                                      {.proposal_id = id,
                                       .actor = "alice",
                                       .reason = "Write the reviewed change",
                                       .expected_revision = project.project_revision,
                                       .recover = recover});
}

// The child: one apply or recover, its outcome printed after the marker.
TEST(ApplicationCrashChild, Run) {
  // Without the variable this is an ordinary run of the test program, which has no prepared
  // project to work on.
  const char* root = std::getenv(kRootVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of the application crash test";
  store::opening::StoreHandle store = testing::open_crash_store(root);
  auto result = run_application(store, root, std::getenv(kProposalVar),
                                std::string(std::getenv(kModeVar)) == "recover");
  std::printf("%s%s\n", std::string(testing::kCrashResultMarker).c_str(),
              result ? result->write_outcome.c_str() : result.error().display().c_str());
}

// Each test first learns the expected result from an undisturbed run, then has the child killed
// step by step and checks what every kill left. `before_` and `after_` are the two ledger texts
// allowed at that moment.
class ApplicationCrash : public testing::ApplicationProject {
 protected:
  void SetUp() override {
    ApplicationProject::SetUp();
    // The skip returns from SetUp, so the members below stay empty; the tests ask IsSkipped before
    // they use them.
    if (!testing::crash_injection_usable()) GTEST_SKIP() << "the crash injection library is not built";
    root_ = project.root();
    id_ = approved();
    before_ = read_file(root_ / "work.yaml");
  }

  // The after text, from an application run on a copy kept aside.
  void learn_after_text() {
    // The copy is taken before the run below changes the ledger and the store, so it still holds
    // the approved proposal with its work to do.
    pristine_.keep(root_);
    store::opening::StoreHandle store = testing::open_crash_store(root_);
    auto applied = run_application(store, root_, id_, recover_);
    ASSERT_TRUE(applied) << applied.error().display();
    ASSERT_EQ(applied->proposal.status, ProposalStatus::Applied);
    after_ = read_file(root_ / "work.yaml");
  }

  // Judges the project as the kill left it, then finishes the application and requires the same
  // end state, whichever step was hit.
  void check_and_finish(const std::string& trace) {
    SCOPED_TRACE(trace);
    const std::string ledger = read_file(root_ / "work.yaml");
    EXPECT_TRUE(ledger == before_ || ledger == after_) << ledger;
    store::opening::StoreHandle store = testing::open_crash_store(root_);
    auto proposal = store::mutation::load_proposal(store, project_id, id_);
    ASSERT_TRUE(proposal) << proposal.error().display();
    // A kill after the finish was recorded leaves the proposal applied; nothing is run again and
    // only the end state is checked.
    if (proposal->status != ProposalStatus::Applied) {
      auto latest = store::mutation_apply::latest_attempt_of_proposal(store, project_id, id_);
      ASSERT_TRUE(latest);
      // No attempt, or a resolved one, calls for a new apply; an attempt without `resolved_by`
      // must be recovered, since a plain apply would only report it as pending.
      const bool unfinished = *latest && !(*latest)->resolved_by;
      auto finished = run_application(store, root_, id_, unfinished);
      ASSERT_TRUE(finished) << finished.error().display();
      EXPECT_TRUE(finished->ok) << (finished->error ? finished->error->display() : "");
      EXPECT_EQ(finished->proposal.status, ProposalStatus::Applied);
    }
    EXPECT_EQ(read_file(root_ / "work.yaml"), after_);
    // A failed query gives -1 and so fails the comparison too; a count of 2 would mean that the
    // finish was recorded twice.
    EXPECT_EQ(store.connection
                  .query_value<int64_t>("SELECT count(*) FROM events WHERE event_type='proposal.applied'")
                  .value_or(-1),
              1);
    EXPECT_EQ(store.connection.query_value<std::string>("PRAGMA integrity_check").value_or("failed"), "ok");
    // A kill can leave a staged file beside the ledger, and the finishing run has to clear it
    // away.
    for (const auto& entry : fs::directory_iterator(root_))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".kiv-write-")) << entry.path();
  }

  void kill_at_every_step() {
    // The fixture's own handle is closed before the project is copied and the store is opened by
    // other handles and processes.
    project.store.close();
    learn_after_text();
    testing::kill_at_every_step(
        pristine_, "ApplicationCrashChild.Run",
        {{kRootVar, root_.string()}, {kModeVar, recover_ ? "recover" : "apply"}, {kProposalVar, id_}},
        [&](const std::string& run) { check_and_finish(run); });
  }

  testing::ProjectCopy pristine_;
  fs::path root_;
  std::string id_;
  std::string before_;
  std::string after_;
  bool recover_ = false;
};

TEST_F(ApplicationCrash, ApplyKilledAtEveryStep) {
  if (IsSkipped()) return;
  kill_at_every_step();
}

TEST_F(ApplicationCrash, RecoverKilledAtEveryStep) {
  if (IsSkipped()) return;
  // The attempt is started before the copy is kept, so the child begins with an unfinished
  // attempt. `recover_` then steers both the learning run and the child's mode.
  start_attempt(id_);
  recover_ = true;
  kill_at_every_step();
}

}  // namespace
}  // namespace kiv::runtime::proposal
