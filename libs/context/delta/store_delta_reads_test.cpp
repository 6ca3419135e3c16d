#include "context/delta/store_delta_reads.hpp"

#include <gtest/gtest.h>

#include "context/testing/store_project.hpp"
#include "store/branch/branches.hpp"

namespace kiv::context::delta {
namespace {

class StoreDeltaTest : public ::testing::Test {
 protected:
  DeltaRequest request(const char* work) {
    DeltaRequest r;
    r.work_item_key = work;
    r.event_limit = 100;
    r.entity_limit_per_source = 200;
    return r;
  }
  // A branch "feature" forked from the main line after a refresh.
  store::branch::BranchRecord create_feature_branch() {
    auto snap = project.snapshot();
    EXPECT_TRUE(snap) << snap.error().display();
    if (!snap) return {};
    const std::string id = snap->projection_summary.project_id;
    auto made = store::branch::create_branch(project.store, id, snap->projection_summary.project_revision,
                                             {std::nullopt, std::nullopt, "feature", "agent", "why"});
    EXPECT_TRUE(made) << made.error().display();
    return made ? made->value : store::branch::BranchRecord{};
  }
  testing::StoreProject project;
};

TEST_F(StoreDeltaTest, DeltaInsideAWorkstreamReadsThroughItsBoundary) {
  project.write_workstream_project();
  auto delta = compile_delta(project.root(), request("a"), store_delta_snapshot(project.store));
  ASSERT_TRUE(delta) << delta.error().display();
  EXPECT_EQ(delta->delta.work_item_key, "a");
  EXPECT_EQ(delta->delta.history_scope, kScopedHistoryScope);
  EXPECT_EQ(delta->delta.baseline_origin, "project_start");
  EXPECT_EQ(delta->branch_context.name, "main");

  auto main_line =
      compile_branch_delta(project.root(), "main", request("a"), store_delta_snapshot(project.store));
  ASSERT_TRUE(main_line) << main_line.error().display();
  EXPECT_FALSE(main_line->delta.branch_id);
  EXPECT_EQ(main_line->delta.baseline_origin, "main_project_start");

  // A branch no session of the workstream runs on is hidden like one that does not exist.
  const store::branch::BranchRecord made = create_feature_branch();
  for (const std::string& selector : {std::string("feature"), made.id, std::string("nowhere")}) {
    auto hidden =
        compile_branch_delta(project.root(), selector, request("a"), store_delta_snapshot(project.store));
    ASSERT_FALSE(hidden) << selector;
    EXPECT_EQ(hidden.error().display(), "workstream access denied") << selector;
  }
}

TEST_F(StoreDeltaTest, BranchDeltaSelectsABranchByName) {
  project.write("work.yaml", "work_items:\n  W-1: {title: One, status: in_progress}\n");
  project.write_manifest(
      "\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = "
      "\"yaml-ledger-v1\"\n");
  const store::branch::BranchRecord made = create_feature_branch();

  for (const std::string& selector : {std::string("feature"), made.id}) {
    auto delta =
        compile_branch_delta(project.root(), selector, request("W-1"), store_delta_snapshot(project.store));
    ASSERT_TRUE(delta) << selector << ": " << delta.error().display();
    EXPECT_EQ(delta->delta.branch_id, made.id) << selector;
    EXPECT_EQ(delta->branch_context.name, "feature") << selector;
    EXPECT_EQ(delta->delta.baseline_origin, "branch_fork") << selector;
    EXPECT_EQ(delta->delta.after_revision, made.fork_project_revision) << selector;
    EXPECT_EQ(delta->delta.history_scope, kUnscopedHistoryScope) << selector;
  }
  auto unknown =
      compile_branch_delta(project.root(), "nowhere", request("W-1"), store_delta_snapshot(project.store));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "not found: work branch nowhere");
}

}  // namespace
}  // namespace kiv::context::delta
