/*
 * Exercises the two handle-level checks against a store where a session has been started on w1.
 * The freshness test worsens the store step by step, from an own blocker to an unfinished
 * dependency to a stale source, and checks which refusal comes out. The evidence test records real
 * evidence, binds it and varies only the branch.
 */
#include "store/work_action/completion_checks.hpp"

#include <gtest/gtest.h>

#include "store/evidence/evidence_store.hpp"
#include "store/projection/projected_query.hpp"
#include "store/sessions/testing/session_fixture.hpp"

namespace kiv::store::work_action {
namespace {

using core::ErrorKind;
using store::testing::exec_ok;

class CompletionChecksTest : public sessions::testing::SessionStore {};

TEST_F(CompletionChecksTest, FreshnessByKeyLeavesOnlyTheWorksOwnBlockerAndClaimAside) {
  // The started session holds a live claim on w1, yet the check below passes, because claims do
  // not count against freshness.
  started(request("w1", true));
  EXPECT_TRUE(check_work_action_fresh(store, P, "w1", std::nullopt));
  exec_ok(c(), "UPDATE work_items SET payload_json=json_set(payload_json,'$.blocker','waiting') WHERE id=?1",
          W1);
  EXPECT_TRUE(check_work_action_fresh(store, P, "w1", std::nullopt));

  item("D", "draft");
  depends("w1", "D");
  auto blocked = check_work_action_fresh(store, P, "w1", std::nullopt);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, ErrorKind::DependencyBlocked);
  EXPECT_EQ(
      blocked.error().text,
      R"([{"code":"dependency_not_completed","work_item_key":"D","detail":"required dependency has source status draft"}])");
  exec_ok(c(), "UPDATE sources SET freshness='stale' WHERE id=?1", S);
  // D is still unfinished here, but a stale source is reported ahead of every other remaining
  // blocker.
  EXPECT_EQ(check_work_action_fresh(store, P, "w1", std::nullopt).error().kind, ErrorKind::SourceStale);
  EXPECT_EQ(check_work_action_fresh(store, P, "nope", std::nullopt).error().text, "WorkItem nope");
}

TEST_F(CompletionChecksTest, EvidenceOwnerCheckJudgesTheBoundEvidence) {
  started(request("w1", true));
  // The item's criteria are set to exactly A1, because the check compares them as a set with the
  // criteria named in the binding.
  exec_ok(
      c(),
      "UPDATE work_items SET payload_json=json_set(payload_json,'$.acceptance',json('[\"A1\"]')) WHERE id=?1",
      W1);
  // Evidence and binding share this value, since currency is assessed against the binding's
  // source_sha.
  const std::string sha(40, 'c');
  evidence::EvidenceDraft draft{.external_key = "EV-1",
                                .work_item_key = "w1",
                                .evidence_type = "test",
                                .level = core::EvidenceLevel::LocallyVerified,
                                .summary = "unit tests pass",
                                .locator = "reports/unit.xml",
                                .sha256 = std::string(64, 'a'),
                                .source_sha = sha,
                                .command = "ctest",
                                .scope = {"w1"},
                                .branch_id = std::nullopt,
                                .verified_at = 5};
  auto recorded = evidence::record_evidence(store, P, rev(), draft);
  ASSERT_TRUE(recorded) << recorded.error().display();
  // The binding embeds the stored record rather than the draft. The check compares the whole
  // encoded record, so any difference would be refused as a change after binding.
  const core::Evidence& e = recorded->value;
  const core::completion::CompletionBinding binding{.version = 1,
                                                    .source_sha = sha,
                                                    .minimum_level = core::EvidenceLevel::LocallyVerified,
                                                    .acceptance = {{"A1", {e.id}}},
                                                    .evidence = {e}};
  auto work = projection::find_projected_work_item(c(), P, "w1");
  ASSERT_TRUE(work);
  EXPECT_TRUE(evidence_owner_check(store, P, work->record, std::nullopt, binding));
  // Only the branch differs from the passing call above: evidence recorded without a branch does
  // not satisfy a completion on this one.
  auto other_branch = evidence_owner_check(store, P, work->record, store::testing::id26("0BR"), binding);
  ASSERT_FALSE(other_branch);
  EXPECT_EQ(other_branch.error().kind, ErrorKind::EvidenceMissing);
}

}  // namespace
}  // namespace kiv::store::work_action
