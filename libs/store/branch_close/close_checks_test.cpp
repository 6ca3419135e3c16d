/*
 * Exercises the checks behind closing a branch against a fixture database, plus one check that
 * needs no database. The inventory tests build rows through fixture helpers or direct SQL, then
 * read the inventory again, so a single test can follow a branch from accepted to refused as its
 * rows change. Expected error texts and blocker sentences are compared word for word, so rewording
 * one in the implementation means changing it here too. The merge evidence check runs from a table
 * of request and observation pairs under a clock fixed at 10.
 */
#include "store/branch_close/close_checks.hpp"

#include <gtest/gtest.h>

#include "store/branch/testing/branch_fixture.hpp"

namespace kiv::store::branch_close {
namespace {

using branch::testing::exec_ok;
using branch::testing::id26;
using core::branch::BranchMergeInput;
using Observation = branch::BranchMergeObservation;

class CloseInventory : public branch::testing::BranchStore {
 protected:
  void SetUp() override {
    BranchStore::SetUp();
    // Runs after the base set-up, so each test starts with its own newly created branch and its id
    // in B.
    B = create("feature");
  }
  // Reads the revision afresh on every call, so a test can change rows and ask again.
  core::Result<BranchCloseInventory> inventory() { return close_inventory(c(), P, B, revision()); }
  std::string B;
};

TEST_F(CloseInventory, AnIdleActiveBranchHasNothingToSettle) {
  auto inv = inventory();
  ASSERT_TRUE(inv) << inv.error().display();
  EXPECT_TRUE(inv->sessions.empty());
  EXPECT_TRUE(inv->open_loops.empty());
  EXPECT_TRUE(inv->blockers.empty());
  // Pins the length of the default scope text, so an edit to kHistoryScope that changes its length
  // fails here.
  EXPECT_EQ(inv->history_scope.size(), 228u);
  EXPECT_EQ(inv->current_branch_id, std::nullopt);
}

TEST_F(CloseInventory, ListsLoopsOfEachSessionsLatestCheckpointAndWhatBlocks) {
  const std::string ended = id26("0S1"), live = id26("0S2");
  add_session(ended, B, "ended", W1);
  add_session(live, B, "active");
  add_checkpoint(id26("0K0"), ended, 1, R"(["old"])");
  // This second checkpoint of the same session supersedes the first: "old" must not appear among
  // the loops, while "a", "b" and "c" come back with indexes 0, 1 and 2.
  add_checkpoint(id26("0K1"), ended, 1, R"(["a","b","c"])", 6);
  add_claim(id26("0C1"), live, B, "active");
  exec_ok(c(),
          "INSERT INTO "
          "events(id,project_id,session_id,event_type,importance,summary,payload_json,project_revision,"
          "created_at) VALUES(?1,?2,?3,'checkpoint.started','normal','s','{}',1,0)",
          id26("0EV"), P, live);
  exec_ok(c(),
          "INSERT INTO "
          "mutation_proposals(id,project_id,source_id,base_fingerprint,expected_revision,mutation_type,"
          "patch_json,status,created_by_session,revision,created_at) "
          "VALUES(?1,?2,?3,'f',0,'t','{}','ready',?4,1,0)",
          id26("0MP"), P, S, live);
  // Set directly in the table, so no closing runs and the session, claim, attempt and proposal
  // stay unsettled beside the changed status.
  exec_ok(c(), "UPDATE branches SET status='merged' WHERE id=?1", B);

  auto inv = inventory();
  ASSERT_TRUE(inv) << inv.error().display();
  // Stops the test on a wrong count, since the loop below indexes three entries.
  ASSERT_EQ(inv->open_loops.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(inv->open_loops[i].checkpoint_id, id26("0K1"));
    EXPECT_EQ(inv->open_loops[i].index, i);
    EXPECT_EQ(inv->open_loops[i].work_item_id, W1);
  }
  EXPECT_EQ(inv->pending_checkpoint_attempts, std::vector<std::string>{id26("0EV")});
  EXPECT_EQ(inv->pending_proposals, std::vector<std::string>{id26("0MP")});
  // The order of the sentences matters as well as their text. The three open loops add no sentence
  // of their own: they are listed for disposition but do not block.
  EXPECT_EQ(inv->blockers,
            (std::vector<std::string>{
                "branch is merged", "end or hand off active sessions explicitly before closing",
                "release or expire all active-status claims through their owning sessions "
                "before closing",
                "finish or explicitly abandon pending checkpoint saves",
                "apply or explicitly reject outstanding source proposals"}));
}

TEST_F(CloseInventory, RefusesInconsistentCheckpointPointers) {
  const std::string s = id26("0S1");
  add_session(s, B, "ended");
  add_checkpoint(id26("0K1"), s, 1, R"(["a"])", 6);
  add_checkpoint(id26("0K2"), s, 1, R"(["b"])", 5);  // older by time, yet named as latest
  auto inv = inventory();
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().text,
            "branch session checkpoint pointer is inconsistent; inspect retained checkpoints before closing");

  // Pointing the session at the checkpoint with time 6 instead of 5 is enough to make the same
  // rows acceptable.
  exec_ok(c(), "UPDATE sessions SET last_checkpoint_id=?1 WHERE id=?2", id26("0K1"), s);
  EXPECT_TRUE(inventory());
  exec_ok(c(), "UPDATE projects SET project_revision=0");  // the checkpoint now lies after the revision read
  EXPECT_EQ(close_inventory(c(), P, B, 0).error().text,
            "branch checkpoint ownership or revision is inconsistent");
}

TEST_F(CloseInventory, BoundsSessions) {
  // Exactly 1000 sessions are still accepted; the one added after the loop makes 1001 and turns
  // the whole inventory into an error rather than a shortened list. Ended sessions count towards
  // the limit too.
  for (int i = 0; i < 1000; ++i) add_session(id26(fmt::format("0S{:04}", i)), B, "ended");
  EXPECT_TRUE(inventory());
  add_session(id26("0SX"), B, "ended");
  EXPECT_EQ(inventory().error().text, "branch close inventory exceeds 1000 sessions or claims");
}

TEST_F(CloseInventory, SourcesMustAllBeFresh) {
  auto versions = source_versions_for_closure(c(), P);
  ASSERT_TRUE(versions);
  EXPECT_EQ(*versions, (std::vector<core::branch::BranchSourceVersion>{{S, 1, "f1", "work.md"}}));
  exec_ok(c(), "UPDATE sources SET freshness='stale'");
  auto stale = source_versions_for_closure(c(), P);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, core::ErrorKind::SourceStale);
  EXPECT_EQ(stale.error().text, "branch closure requires refreshed source projections");
  // With its only source inactive the project has no active source left, and that is refused with
  // the same error kind as a stale one, not passed as an empty list.
  exec_ok(c(), "UPDATE sources SET active=0");
  EXPECT_EQ(source_versions_for_closure(c(), P).error().kind, core::ErrorKind::SourceStale);
}

TEST(MergeObservation, MatchesOnlyTheEvidenceRequested) {
  const std::string digest(64, 'a'), upper(64, 'A'), sha(40, 'b');
  const BranchMergeInput source{BranchMergeInput::Source{"merge.md", digest}};
  const BranchMergeInput git{BranchMergeInput::Git{"feature", "main"}};
  // The defaults describe an acceptable observation, so a case spells out just what it varies.
  // Time 10 equals the fixed clock and passes, while 11 lies in its future.
  auto report = [&](std::string hash, uint64_t size, int64_t at = 10) {
    return Observation{Observation::Source{"merge.md", std::move(hash), size, at}};
  };
  auto bound = [&](std::string ref, std::string root = "/repo", int64_t at = 10) {
    return core::GitRefBinding{std::move(ref), std::nullopt, sha, std::move(root), at};
  };
  // The feature side is always bound to sha under /repo at time 10; cases vary the target binding
  // and the observed head.
  auto merged = [&](core::GitRefBinding target, std::string head) {
    return Observation{Observation::Git{bound("feature"), std::move(target), std::move(head)}};
  };
  struct Case {
    std::optional<BranchMergeInput> requested;
    std::optional<Observation> observed;
    bool ok;
  };
  // Source cases show that the digest matches whatever its letter case and that the size must lie
  // in 1..1048576, both ends included. Git cases need the requested target ref, a head equal to
  // the bound commit and one repository root for both refs, where "/repo/" counts as "/repo".
  // Evidence of the other kind, missing evidence and unrequested evidence are refused.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {std::nullopt, report(digest, 1), false},
      {source, report(upper, 1), true},
      {source, report(digest, 1048576), true},
      {source, report(digest, 0), false},
      {source, report(digest, 1048577), false},
      {source, report(digest, 1, 11), false},
      {source, std::nullopt, false},
      {source, merged(bound("main"), sha), false},
      {git, merged(bound("main"), sha), true},
      {git, merged(bound("main", "/repo/"), sha), true},
      {git, merged(bound("main"), std::string(40, 'c')), false},
      {git, merged(bound("main", "/other"), sha), false},
      {git, merged(bound("master"), sha), false},
      {git, merged(bound("main", "/repo", 11), sha), false},
      {git, report(digest, 1), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = check_merge_observation(cases[i].requested, cases[i].observed, core::fixed_clock(10));
    // The index identifies the failing row, because the loop carries on after a mismatch.
    EXPECT_EQ(r.has_value(), cases[i].ok) << "case " << i;
    if (!r) {
      // Source and Git refusals in this table share one text, so the message does not tell which
      // condition failed.
      EXPECT_EQ(r.error().text, "merge observation does not match the requested closure evidence") << i;
    }
  }
}

}  // namespace
}  // namespace kiv::store::branch_close
