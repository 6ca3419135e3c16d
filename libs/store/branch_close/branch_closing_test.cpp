/*
 * Drives branch closing end to end against the fixture's store. Small helpers build a request,
 * `close` sends it at the store's present revision, and each test judges the error text or the
 * receipt, event rows and current branch left behind. The plain requests succeed on a new branch
 * as it stands, so a test changes just the part it is about. Several tests read the closure back
 * with verify_branch_receipt, and two call allow_log_edits and then alter stored events to see the
 * disagreement reported.
 */
#include "store/branch_close/branch_closing.hpp"

#include <gtest/gtest.h>

#include "store/branch/branch_receipts.hpp"
#include "store/branch/testing/branch_fixture.hpp"

namespace kiv::store::branch_close {
namespace {

using branch::testing::exec_ok;
using branch::testing::id26;
using core::branch::BranchCloseOutcome;
using core::branch::BranchLoopDisposition;
using core::branch::BranchLoopResolution;
using core::branch::BranchMergeInput;
using Observation = branch::BranchMergeObservation;

class BranchClosing : public branch::testing::BranchStore {
 protected:
  void SetUp() override {
    BranchStore::SetUp();
    // The name is part of what later tests expect, as in "Closed work branch feature (merged)".
    B = create("feature");
  }
  // Has to equal what the store holds for this source, field by field. If the fixture's revision,
  // fingerprint or locator changes without this line, closings that should succeed end in a source
  // conflict.
  core::branch::BranchSourceVersion seen_source() { return {S, 1, "f1", "work.md"}; }
  // The smallest request that closes the branch: no target, no merge evidence and a matching
  // source list. Leaving `loops` empty works only while the branch's latest checkpoints list no
  // open loops.
  CloseBranchRequest abandon(std::vector<BranchLoopDisposition> loops = {}) {
    CloseBranchRequest r;
    r.input.outcome = BranchCloseOutcome::Abandoned;
    r.input.summary = "gave up";
    r.input.open_loops = std::move(loops);
    r.actor = "agent";
    r.reason = "why";
    r.source_versions = {seen_source()};
    return r;
  }
  // Starts from abandon(), so the summary stays "gave up" even for a merge; the summary event
  // expected below repeats it. Without a target the merge goes to the main line.
  CloseBranchRequest merge(std::optional<std::string> target = std::nullopt) {
    CloseBranchRequest r = abandon();
    r.input.outcome = BranchCloseOutcome::Merged;
    r.input.merge = BranchMergeInput{BranchMergeInput::Source{"merge.md", std::string(64, 'a')}};
    // The digest is 'a' 64 times in the request and 'A' 64 times here, so every successful merge
    // also shows that letter case is ignored. The small numbers meet the limits: a size of at
    // least 1 and a time not after the clock's now.
    r.merge_observation = Observation{Observation::Source{"merge.md", std::string(64, 'A'), 10, 1}};
    r.target_branch_id = std::move(target);
    return r;
  }
  // The expected revision is read anew on each call, so earlier writes in a test can't make it
  // stale. An empty `branch` means the one made in SetUp.
  core::Result<ClosedBranch> close(const CloseBranchRequest& r, const std::string& branch = "") {
    return close_branch(store, P, branch.empty() ? B : branch, revision(), r);
  }
  // `index` counts from 0 within the checkpoint's list, and `text` must repeat the loop exactly.
  static BranchLoopDisposition resolved(const std::string& checkpoint, uint64_t index, std::string text) {
    return {checkpoint, index, std::move(text), {BranchLoopResolution::Resolved{"done", {"PR 1"}}}};
  }
  // `key` is the work item's external key, such as "W-3", not its id.
  static BranchLoopDisposition carried(const std::string& checkpoint, uint64_t index, std::string text,
                                       std::string key) {
    return {
        checkpoint, index, std::move(text), {BranchLoopResolution::CarryForward{"later", std::move(key)}}};
  }
  // All events of one closure share a project revision, so the revision can't order them and rowid
  // has to. A failed query yields an empty list, which then fails the caller's comparison.
  std::vector<std::string> types_at(uint64_t at) {
    std::vector<std::string> out;
    // In the order they were appended.
    auto rows = c().query("SELECT event_type FROM events WHERE project_revision=?1 ORDER BY rowid",
                          static_cast<int64_t>(at));
    while (rows && *rows->step()) out.push_back(*rows->get<std::string>(0));
    return out;
  }
  // An ended session of the branch whose latest checkpoint carries `loops`.
  void ended_session_with_loops(const std::string& session, const std::string& checkpoint,
                                const std::string& loops) {
    // The session has to be ended: an active one would block the closure before its loops
    // mattered.
    add_session(session, B, "ended", W1);
    add_checkpoint(checkpoint, session, revision(), loops);
  }
  std::string B;
};

// Each request breaks one rule and is told apart by its text. The equal revision at the end shows
// that none of the refusals committed a write.
TEST_F(BranchClosing, RefusesBadRequestsBeforeTheStoreIsTouched) {
  const uint64_t before = revision();
  CloseBranchRequest no_merge = merge();
  no_merge.input.merge.reset();
  EXPECT_EQ(
      close(no_merge).error().text,
      "branch close requires version 1, a summary, at most 1000 loop dispositions and merge evidence exactly "
      "when outcome is merged");
  // The reverse of the case above: an abandoned outcome needs no evidence, so an observation that
  // comes with it is refused rather than ignored.
  CloseBranchRequest observed = abandon();
  observed.merge_observation = merge().merge_observation;
  EXPECT_EQ(close(observed).error().text, "merge observation does not match the requested closure evidence");
  CloseBranchRequest no_actor = abandon();
  // One space is within 1..256 bytes, yet it is refused: a blank actor counts as none.
  no_actor.actor = " ";
  EXPECT_EQ(close(no_actor).error().text,
            "branch mutation requires actor (1..256 bytes) and reason (1..4096 bytes)");
  EXPECT_EQ(close(merge(B)).error().text, "branch cannot close into itself");
  EXPECT_EQ(revision(), before);
}

// Covers the full effect of a merge: the row, the receipt, the events and the current branch. The
// branch is selected first because only the closing of the current branch moves the selection.
TEST_F(BranchClosing, MergingTheCurrentBranchIntoMainWritesOneRevisionAndReturnsToMain) {
  select(B);
  const std::string s = id26("0S1");
  ended_session_with_loops(s, id26("0K1"), R"(["finish docs"])");
  const uint64_t before = revision();
  CloseBranchRequest r = merge();
  r.input.open_loops = {resolved(id26("0K1"), 0, "finish docs")};
  auto closed = close(r);
  ASSERT_TRUE(closed) << closed.error().display();

  EXPECT_EQ(closed->branch.status, "merged");
  EXPECT_EQ(closed->branch.revision, 2u);
  const branch::BranchCloseReceipt& receipt = closed->receipt;
  EXPECT_EQ(receipt.branch_revision, 2u);
  // The receipt records the revision the closure started from, while its events stand one higher,
  // at before + 1.
  EXPECT_EQ(receipt.source_project_revision, before);
  EXPECT_EQ(receipt.previous_branch_id, B);
  // No value stands for the main line, both here and in current().
  EXPECT_EQ(receipt.current_branch_id, std::nullopt);
  EXPECT_EQ(receipt.retained_session_ids, std::vector<std::string>{s});
  ASSERT_EQ(receipt.open_loops.size(), 1u);
  EXPECT_EQ(receipt.open_loops[0].original.text, "finish docs");
  EXPECT_EQ(current(), std::nullopt);
  EXPECT_EQ(closed->event.project_revision, before + 1);
  EXPECT_EQ(closed->event.summary, "Closed work branch feature (merged)");
  // A resolved loop lives in the receipt alone and adds no event; only a carried loop writes one,
  // ahead of these two.
  EXPECT_EQ(types_at(before + 1), (std::vector<std::string>{"branch.merged", "branch.closed"}));
  // The summary event is filed where the work went. For the main line that is a null branch_id,
  // not the id of the closed branch.
  EXPECT_EQ(*c().query_value<std::optional<std::string>>("SELECT branch_id FROM events WHERE id=?1",
                                                         receipt.summary_event_id),
            std::nullopt);
  EXPECT_EQ(*c().query_value<std::string>("SELECT summary FROM events WHERE id=?1", receipt.summary_event_id),
            "merged work branch feature: gave up");

  // Reads the closure back from the store, so the equality below shows that the returned receipt
  // is the stored one.
  auto verified = branch::verify_branch_receipt(c(), P, B);
  ASSERT_TRUE(verified) << verified.error().display();
  ASSERT_TRUE(verified->closure);
  EXPECT_EQ(verified->closure->receipt, receipt);
  EXPECT_EQ(verified->closure->closed_event_id, closed->event.id);

  // This request gives no disposition for the loop, but the answer is NotFound: the branch is
  // looked up as an active one before its loops are compared.
  auto again = close(merge());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(again.error().text, "active branch " + B);
}

TEST_F(BranchClosing, AbandoningABranchThatIsNotCurrentLeavesTheCurrentBranch) {
  const std::string other = create("other");
  select(other);
  auto closed = close(abandon());
  ASSERT_TRUE(closed) << closed.error().display();
  // The closed branch was not the selected one, so the receipt names the same branch before and
  // after.
  EXPECT_EQ(closed->receipt.previous_branch_id, other);
  EXPECT_EQ(closed->receipt.current_branch_id, other);
  EXPECT_TRUE(closed->receipt.open_loops.empty());
  EXPECT_EQ(current(), other);
  // Abandoned work has no target, so the summary event stays on the closed branch itself.
  EXPECT_EQ(*c().query_value<std::string>("SELECT branch_id FROM events WHERE id=?1",
                                          closed->receipt.summary_event_id),
            B);
}

TEST_F(BranchClosing, AMergeIntoAnotherBranchMovesTheCurrentBranchThere) {
  const std::string target = create("target");
  // Without this selection the closure would leave the current branch alone and the move to the
  // target would not show.
  select(B);
  auto closed = close(merge(target));
  ASSERT_TRUE(closed) << closed.error().display();
  EXPECT_EQ(current(), target);
  // Filed under the branch that received the work, as the null id is for the main line.
  EXPECT_EQ(*c().query_value<std::string>("SELECT branch_id FROM events WHERE id=?1",
                                          closed->receipt.summary_event_id),
            target);
}

TEST_F(BranchClosing, KeepsALongSummaryWholeInTheReceiptAndCutsOnlyTheEventSummary) {
  CloseBranchRequest r = abandon();
  // The prefix "abandoned work branch feature: " takes 31 bytes, so at most 8161 of these 20000
  // fit in an event summary of 8192. The receipt has to keep all 20000.
  r.input.summary = std::string(20000, 's');
  auto closed = close(r);
  ASSERT_TRUE(closed) << closed.error().display();
  EXPECT_EQ(closed->receipt.summary.size(), 20000u);
  const std::string summary = *c().query_value<std::string>("SELECT summary FROM events WHERE id=?1",
                                                            closed->receipt.summary_event_id);
  EXPECT_LE(summary.size(), 8192u);
  EXPECT_TRUE(summary.starts_with("abandoned work branch feature: sss"));
  // The receipt still verifies although the event's summary is shorter than the receipt's.
  EXPECT_TRUE(branch::verify_branch_receipt(c(), P, B));
}

TEST_F(BranchClosing, JoinsTheBlockersThatRemain) {
  const std::string live = id26("0S1");
  add_session(live, B, "active");
  EXPECT_EQ(close(abandon()).error().text, "end or hand off active sessions explicitly before closing");
  // A proposal belongs to a branch through the session that created it, so `live` must be a
  // session of this branch. The status 'draft' is not one of the settled ones, so the proposal
  // counts as pending.
  exec_ok(c(),
          "INSERT INTO "
          "mutation_proposals(id,project_id,source_id,base_fingerprint,expected_revision,mutation_type,"
          "patch_json,status,created_by_session,revision,created_at) "
          "VALUES(?1,?2,?3,'f',0,'t','{}','draft',?4,1,0)",
          id26("0MP"), P, S, live);
  auto blocked = close(abandon());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, core::ErrorKind::InvalidTransition);
  // Blockers are joined with "; " in the order close_inventory adds them: sessions first,
  // proposals last.
  EXPECT_EQ(blocked.error().text,
            "end or hand off active sessions explicitly before closing; apply or explicitly reject "
            "outstanding source "
            "proposals");
}

TEST_F(BranchClosing, ComparesTheSourcesTheCallerSaw) {
  const std::string s2 = id26("0S2");
  // Marked 'fresh' on purpose: a source with another freshness fails with "branch closure requires
  // refreshed source projections" instead of the conflict this test expects.
  exec_ok(
      c(),
      "INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,revision,fingerprint,freshness) "
      "VALUES(?1,?2,'docs','supporting','docs.md','markdown','a',4,'f4','fresh')",
      s2, P);
  const core::branch::BranchSourceVersion second{s2, 4, "f4", "docs.md"};
  // Each list is wrong in one way: the second source is missing, its fingerprint is old, or its
  // locator differs while revision and fingerprint agree.
  for (const auto& seen :
       {std::vector{seen_source()},
        std::vector{seen_source(), core::branch::BranchSourceVersion{s2, 4, "old", "docs.md"}},
        std::vector{seen_source(), core::branch::BranchSourceVersion{s2, 4, "f4", "moved.md"}}}) {
    CloseBranchRequest r = abandon();
    r.source_versions = seen;
    auto closed = close(r);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, core::ErrorKind::SourceConflict);
    EXPECT_EQ(closed.error().text, "source versions changed before branch closure");
  }
  CloseBranchRequest reordered = abandon();
  reordered.source_versions = {second, seen_source()};
  auto closed = close(reordered);
  ASSERT_TRUE(closed) << closed.error().display();
  // The caller listed `second` first; the receipt puts the sources in its own order, so equal
  // closures don't differ by how the caller sorted.
  EXPECT_EQ(closed->receipt.source_versions, (std::vector{seen_source(), second}));
}

TEST_F(BranchClosing, EveryOpenLoopNeedsOneExactDisposition) {
  const std::string k1 = id26("0K1");
  ended_session_with_loops(id26("0S1"), k1, R"(["a","b"])");
  // The kinds differ by cause: a list that doesn't cover the loops exactly once is InvalidInput,
  // while a text that differs from the checkpoint's is SourceConflict.
  struct Case {
    std::vector<BranchLoopDisposition> loops;
    core::ErrorKind kind;
    std::string message;
  };
  // The checkpoint holds loops 0 and 1. The cases name loop 0 twice, leave out loop 1, give "b "
  // for "b" (a trailing space counts), and name a loop 2 past the end of the list.
  const Case cases[] = {
      {{resolved(k1, 0, "a"), resolved(k1, 0, "a"), resolved(k1, 1, "b")},
       core::ErrorKind::InvalidInput,
       "duplicate open-loop disposition"},
      {{resolved(k1, 0, "a")},
       core::ErrorKind::InvalidInput,
       "missing disposition for checkpoint " + k1 + " loop 1"},
      {{resolved(k1, 0, "a"), resolved(k1, 1, "b ")},
       core::ErrorKind::SourceConflict,
       "open-loop text changed or does not match the selected checkpoint"},
      {{resolved(k1, 0, "a"), resolved(k1, 1, "b"), resolved(k1, 2, "c")},
       core::ErrorKind::InvalidInput,
       "disposition references a foreign or superseded checkpoint loop"},
  };
  const uint64_t before = revision();
  for (const Case& k : cases) {
    auto closed = close(abandon(k.loops));
    ASSERT_FALSE(closed) << k.message;
    EXPECT_EQ(closed.error().kind, k.kind);
    EXPECT_EQ(closed.error().text, k.message);
  }
  // Four refusals in a row leave the revision where it was.
  EXPECT_EQ(revision(), before);
}

TEST_F(BranchClosing, CarriesLoopsForwardOnlyToCurrentWork) {
  const std::string k1 = id26("0K1"), k0 = id26("0K0");
  add_work(id26("0W2"), "W-2", "completed");
  add_work(id26("0W3"), "W-3", "planned");
  add_session(id26("0S1"), B, "ended");
  add_checkpoint(k1, id26("0S1"), 0, R"(["ship it"])");

  // W-2 exists but is completed, so the loop would land on finished work. W-9 below doesn't exist
  // at all, and its error names the item.
  auto terminal = close(abandon({carried(k1, 0, "ship it", "W-2")}));
  ASSERT_FALSE(terminal);
  EXPECT_EQ(terminal.error().text, "carry-forward work must be current and nonterminal");
  EXPECT_EQ(close(abandon({carried(k1, 0, "ship it", "W-9")})).error().text, "WorkItem W-9");

  // A disposition for a loop no current checkpoint lists fails the closure after the
  // carried loop's event was written; nothing of it remains.
  auto foreign = close(abandon({carried(k1, 0, "ship it", "W-3"), resolved(k0, 0, "older")}));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text, "disposition references a foreign or superseded checkpoint loop");
  // Counts over the whole store, so it covers the two earlier refusals as well as this one.
  EXPECT_EQ(*c().query_value<int64_t>("SELECT count(*) FROM events WHERE event_type='branch.loop_carried'"),
            0);

  const std::string target = create("target");
  const uint64_t before = revision();
  CloseBranchRequest r = merge(target);
  r.input.open_loops = {carried(k1, 0, "ship it", "W-3")};
  auto closed = close(r);
  ASSERT_TRUE(closed) << closed.error().display();
  const branch::BranchLoopReceipt& loop = closed->receipt.open_loops.at(0);
  ASSERT_TRUE(loop.carried_to);
  EXPECT_EQ(loop.carried_to->external_key, "W-3");
  ASSERT_TRUE(loop.carry_event_id);
  // The carried loop's event comes before the summary, and all three share one revision.
  EXPECT_EQ(types_at(before + 1),
            (std::vector<std::string>{"branch.loop_carried", "branch.merged", "branch.closed"}));
  // The event is filed under the receiving work item and the target branch, so the payload's
  // from_branch_id is what still tells where the loop came from. The request named the item as
  // "W-3"; the row holds its id.
  auto row = c().query(
      "SELECT work_item_id,branch_id,summary,json_extract(payload_json,'$.from_branch_id') FROM "
      "events WHERE id=?1",
      *loop.carry_event_id);
  ASSERT_TRUE(row && *row->step());
  EXPECT_EQ(*row->get<std::string>(0), id26("0W3"));
  EXPECT_EQ(*row->get<std::string>(1), target);
  EXPECT_EQ(*row->get<std::string>(2), "Carry forward from feature: ship it");
  EXPECT_EQ(*row->get<std::string>(3), B);
  EXPECT_TRUE(branch::verify_branch_receipt(c(), P, B));
}

TEST_F(BranchClosing, PreviewListsWhatStandsAndProvesAClosedBranchsReceipt) {
  ended_session_with_loops(id26("0S1"), id26("0K1"), R"(["a"])");
  auto open = preview_branch_close(store, P, B);
  ASSERT_TRUE(open) << open.error().display();
  // An open loop is no blocker: the preview lists it, and the close request settles it by a
  // disposition.
  EXPECT_TRUE(open->blockers.empty());
  EXPECT_EQ(open->open_loops.size(), 1u);

  auto closed = close(abandon({resolved(id26("0K1"), 0, "a")}));
  ASSERT_TRUE(closed) << closed.error().display();
  auto after = preview_branch_close(store, P, B);
  ASSERT_TRUE(after) << after.error().display();
  ASSERT_FALSE(after->blockers.empty());
  // The status is checked first, so it leads the list whatever else stands on the branch.
  EXPECT_EQ(after->blockers[0], "branch is abandoned");

  allow_log_edits();
  // Changes the reason in the summary event alone. The closing event keeps the old one, the two
  // copies disagree, and the preview fails instead of returning an inventory.
  exec_ok(c(), "UPDATE events SET payload_json=json_set(payload_json,'$.closure.reason','other') WHERE id=?1",
          closed->receipt.summary_event_id);
  auto tampered = preview_branch_close(store, P, B);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().text, "branch closure has no matching immutable summary");
}

TEST_F(BranchClosing, TheClosureReceiptMustAgreeWithTheRowAndItsSummary) {
  auto closed = close(abandon());
  ASSERT_TRUE(closed) << closed.error().display();
  const std::string closing_id = closed->event.id, summary_id = closed->receipt.summary_event_id;
  allow_log_edits();
  // The same payload with its keys in another order still matches.
  exec_ok(c(),
          "UPDATE events SET "
          "payload_json=json_insert(json_remove(payload_json,'$.closure.actor'),'$.closure.actor',"
          "json_extract(payload_json,'$.closure.actor')) WHERE id=?1",
          summary_id);
  // Makes sure `actor` is no longer the first key. Without this, the next check could pass on a
  // payload that was never reordered.
  ASSERT_FALSE(c().query_value<std::string>("SELECT payload_json FROM events WHERE id=?1", summary_id)
                   ->starts_with(R"({"closure":{"actor")"));
  EXPECT_TRUE(branch::verify_branch_receipt(c(), P, B));

  struct Case {
    std::string sql;
    std::string message;
  };
  // The first statement is run on the summary event, the second on the closing event; the error
  // tells which agreement was broken.
  const Case cases[] = {
      {"UPDATE events SET project_revision=project_revision+1 WHERE id=?1",
       "branch closure has no matching immutable summary"},
      {"UPDATE events SET payload_json=json_set(payload_json,'$.closure.version',2) WHERE id=?1",
       "branch row disagrees with its closure receipt"},
  };
  // Kept as text so that the payload can be put back byte for byte after json_set has rewritten
  // it.
  const std::string original =
      *c().query_value<std::string>("SELECT payload_json FROM events WHERE id=?1", closing_id);
  exec_ok(c(), cases[0].sql, summary_id);
  EXPECT_EQ(branch::verify_branch_receipt(c(), P, B).error().text, cases[0].message);
  // Undone before the next damage, so that each error has a single cause.
  exec_ok(c(), "UPDATE events SET project_revision=project_revision-1 WHERE id=?1", summary_id);
  exec_ok(c(), cases[1].sql, closing_id);
  EXPECT_EQ(branch::verify_branch_receipt(c(), P, B).error().text, cases[1].message);
  exec_ok(c(), "UPDATE events SET payload_json=?1 WHERE id=?2", original, closing_id);
  EXPECT_TRUE(branch::verify_branch_receipt(c(), P, B));

  // Copies the closing event under a new id. Both copies are valid on their own, but a branch may
  // have only one closure receipt.
  exec_ok(c(),
          "INSERT INTO "
          "events(id,project_id,branch_id,event_type,importance,summary,payload_json,project_revision,"
          "created_at) SELECT "
          "?1,project_id,branch_id,event_type,importance,summary,payload_json,project_revision,"
          "created_at FROM events WHERE id=?2",
          id26("0EV2"), closing_id);
  EXPECT_EQ(branch::verify_branch_receipt(c(), P, B).error().text, "branch has multiple closure receipts");
}

}  // namespace
}  // namespace kiv::store::branch_close
