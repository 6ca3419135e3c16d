/*
 * Runs deltas end to end over a real test project: write sources, take a store snapshot, compile
 * the delta and check where its baseline came from. One test goes through a workstream boundary,
 * one selects a branch by name and id without a boundary, and the last moves the live store
 * between the copy and the read. The fixture holds one project per test, so sources must be
 * written before a snapshot or branch is made from them.
 */
#include "context/delta/store_delta_reads.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "context/reads/store_context_reads.hpp"
#include "context/testing/store_project.hpp"
#include "store/branch/branches.hpp"
#include "store/events/custom_events.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::context::delta {
namespace {

class StoreDeltaTest : public ::testing::Test {
 protected:
  // Both limits are set because a DeltaRequest starts them at 0. No session is named, so the
  // baseline can come only from a checkpoint, the fork or the project start.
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
    // ASSERT macros return void and cannot be used in a helper that returns a value, so a failure
    // is recorded with EXPECT and an empty record goes back.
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
  // With no session and no checkpoint the baseline falls through to 0; a fork above 0 would have
  // raised it and changed the origin to "branch_fork".
  EXPECT_EQ(delta->delta.baseline_origin, "project_start");
  EXPECT_EQ(delta->branch_context.name, "main");

  auto main_line =
      compile_branch_delta(project.root(), "main", request("a"), store_delta_snapshot(project.store));
  ASSERT_TRUE(main_line) << main_line.error().display();
  EXPECT_FALSE(main_line->delta.branch_id);
  // compute_work_delta gives this origin only to a BranchFork baseline without a branch id, so the
  // branch entry measures from the fork where compile_delta above searched for a baseline.
  EXPECT_EQ(main_line->delta.baseline_origin, "main_project_start");

  // A branch no session of the workstream runs on is hidden like one that does not exist.
  const store::branch::BranchRecord made = create_feature_branch();
  // Name, id and a selector that matches nothing must give the same error text, or the answer
  // would reveal that the hidden branch exists.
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
    // The delta starts at the fork itself, so changes made before the branch existed are left out.
    EXPECT_EQ(delta->delta.after_revision, made.fork_project_revision) << selector;
    EXPECT_EQ(delta->delta.history_scope, kUnscopedHistoryScope) << selector;
  }
  auto unknown =
      compile_branch_delta(project.root(), "nowhere", request("W-1"), store_delta_snapshot(project.store));
  ASSERT_FALSE(unknown);
  // Outside a boundary nothing is hidden, so here the error may repeat the selector.
  EXPECT_EQ(unknown.error().display(), "not found: work branch nowhere");
}

// The delta compares its own read of the project with the revision of the
// refresh's copy. The programs read the copy, which nothing moves; read
// through the live store, a write another connection commits after the copy
// was taken refuses the delta.
TEST_F(StoreDeltaTest, AWriteCommittedAfterTheCopyRefusesALiveRead) {
  project.write("work.yaml", "work_items:\n  W-1: {title: One, status: in_progress}\n");
  project.write_manifest(
      "\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = "
      "\"yaml-ledger-v1\"\n");
  uint64_t copied_at = 0;
  OpenDeltaSnapshot live_after_copy = [&](const std::filesystem::path& root) -> core::Result<DeltaSnapshot> {
    auto live_reads =
        [&](store::opening::StoreHandle&) -> core::Result<std::unique_ptr<reads::ContextReads>> {
      return std::make_unique<reads::StoreContextReads>(project.store);
    };
    KIV_TRY_ASSIGN(DeltaSnapshot snap, refresh_delta_snapshot(project.store, root, live_reads, nullptr));
    // Both sets of reads must use the live store: live_reads covers the context reads, and this
    // replaces the delta reads that came with the snapshot.
    snap.delta = make_store_delta_reads(project.store);
    // Kept before the write below, which needs it as the expected revision and moves the project
    // one past it: a copy at 5 meets a live store at 6.
    copied_at = snap.refresh.project_revision;
    KIV_TRY_ASSIGN(store::opening::StoreHandle writer,
                   store::opening::open_for_write(project.root() / source::snapshot::kStoreRelativePath));
    KIV_TRY_ASSIGN(auto project_id, snap.delta->find_project_id_by_root(root.string()));
    KIV_TRY(store::events::append_custom_event(writer, project_id, copied_at,
                                               store::events::new_event("test.note", "elsewhere")));
    return snap;
  };
  auto moved = compile_delta(project.root(), request("W-1"), live_after_copy);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, core::ErrorKind::RevisionConflict);
  EXPECT_EQ(moved.error().display(),
            fmt::format("revision conflict: expected {}, actual {}", copied_at, copied_at + 1));

  // Over the copy, as the programs read, the same project gives its delta.
  auto held = compile_delta(project.root(), request("W-1"), store_delta_snapshot(project.store));
  // The earlier write does no harm here, because this call takes a fresh copy that already
  // includes it.
  ASSERT_TRUE(held) << held.error().display();
  EXPECT_EQ(held->delta.work_item_key, "W-1");
}

}  // namespace
}  // namespace kiv::context::delta
