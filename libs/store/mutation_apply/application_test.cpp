#include "store/mutation_apply/application.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/mutation/write_plan.hpp"
#include "store/mutation/proposal_test_fixture.hpp"

namespace kiv::store::mutation_apply {
namespace {

using core::ErrorKind;
using core::mutation::ProposalAction;
using mutation::ProposalStatus;
using mutation::testing::kFingerprint;

const std::string kAfter = "sha256:" + std::string(64, 'b');

class ApplicationTest : public mutation::testing::ProposalTest {
 protected:
  // A proposal reviewed up to approval.
  std::string approved() {
    auto created = create(draft(patch()));
    EXPECT_TRUE(created) << created.error().display();
    EXPECT_TRUE(review(created->proposal.id, ProposalAction::Submit));
    EXPECT_TRUE(review(created->proposal.id, ProposalAction::Approve));
    return created->proposal.id;
  }
  // W1 as the re-indexing after the planned write projects it.
  core::Json written_payload() const {
    core::Json payload = meta_json(w1_, "W1");
    payload["title"] = "New title";
    payload["source_ref"]["source_fingerprint"] = kAfter;
    payload["source_ref"]["source_revision"] = 3;
    return payload;
  }
  core::mutation::MutationWritePlan plan(std::string_view tag) const {
    return {tid(tag), kFingerprint, kAfter, 10, 12, *core::mutation::target_hash(written_payload())};
  }
  void reindex() {
    raw_exec(fmt::format("UPDATE sources SET fingerprint='{}',revision=3 WHERE id='{}'", kAfter, src_));
    set_work_payload(w1_, "W1", written_payload());
  }
  auto start(const std::string& id, const core::mutation::MutationWritePlan& p) {
    return start_application(store_, p_, revision(), id, p, "runtime", "apply");
  }
  auto finish(const std::string& id, const std::string& attempt) {
    return finish_application(store_, p_, revision(), id, attempt, "runtime", "verified");
  }
  auto stop(const std::string& id, const std::string& attempt, bool conflict,
            std::string_view actor = "runtime") {
    return stop_application(store_, p_, revision(), id, attempt, conflict, actor, "stopped");
  }
};

TEST_F(ApplicationTest, StartFinishAndStopRecordTheirOutcomes) {
  const std::string a = approved();
  const std::string b = approved();
  auto ready = create(draft(patch()));
  ASSERT_TRUE(ready);
  ASSERT_TRUE(review(ready->proposal.id, ProposalAction::Submit));
  auto not_approved = start(ready->proposal.id, plan("PR"));
  ASSERT_FALSE(not_approved);
  EXPECT_EQ(not_approved.error().kind, ErrorKind::InvalidTransition);
  EXPECT_EQ(not_approved.error().text, "source application requires an approved proposal");

  ASSERT_TRUE(preflight_proposal(store_, p_, *mutation::load_proposal(store_, p_, a)));
  auto started = start(a, plan("PA"));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->event.event_type, "proposal.apply_started");
  EXPECT_EQ(started->event.payload["source_write_confirmed"], false);
  EXPECT_EQ(started->value.event_id, started->event.id);
  EXPECT_EQ(started->value.write_plan, plan("PA"));
  EXPECT_FALSE(started->value.resolved_by);
  auto after_start = mutation::load_proposal(store_, p_, a);
  EXPECT_EQ(after_start->status, ProposalStatus::Approved);
  EXPECT_EQ(after_start->revision, 4u);
  const std::string attempt_a = started->value.event_id;

  auto second = start(b, plan("PB"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::MutationConflict);
  EXPECT_EQ(second.error().text, "source has an unfinished application; inspect and recover it first");
  EXPECT_EQ((*pending_apply_for_source(store_, p_, src_))->event_id, attempt_a);

  // The file was not written as planned: the finish refuses and the attempt stays open.
  auto early = finish(a, attempt_a);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text, "post-write projection does not match the planned source and target facts");
  EXPECT_TRUE(*pending_apply_for_source(store_, p_, src_));

  for (const std::string& actor : {std::string("  "), std::string(257, 'a')}) {
    auto bad = stop(a, attempt_a, true, actor);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "application requires a bounded actor and reason");
  }
  auto stopped = stop(a, attempt_a, true, std::string(256, 'a'));
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_EQ(stopped->value.status, ProposalStatus::Conflict);
  EXPECT_EQ(stopped->event.event_type, "proposal.apply_conflict");
  EXPECT_EQ(stopped->event.payload["attempt_event_id"], attempt_a);
  EXPECT_FALSE(*pending_apply_for_source(store_, p_, src_));
  auto again = stop(a, attempt_a, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "only an approved pending application can be resolved");

  auto reused = start(b, plan("PA"));
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().text, "write plan ID is already recorded");

  auto started_b = start(b, plan("PB"));
  ASSERT_TRUE(started_b) << started_b.error().display();
  auto wrong_attempt = finish(b, attempt_a);
  ASSERT_FALSE(wrong_attempt);
  EXPECT_EQ(wrong_attempt.error().text, "application attempt is missing or already resolved");

  reindex();
  auto finished = finish(b, started_b->value.event_id);
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_EQ(finished->value.status, ProposalStatus::Applied);
  EXPECT_EQ(finished->event.event_type, "proposal.applied");
  EXPECT_EQ(finished->event.work_item_id, w1_);
  const core::Json& payload = finished->event.payload;
  EXPECT_EQ(payload["after_fingerprint"], kAfter);
  EXPECT_EQ(payload["source_revision"], 3);
  EXPECT_EQ(payload["target_revision"], 3);
  EXPECT_FALSE(payload.contains("source_write_confirmed"));
  EXPECT_FALSE(payload.contains("work_action"));
  EXPECT_EQ(raw_int(fmt::format("SELECT applied_at IS NOT NULL FROM mutation_proposals WHERE id='{}'", b)),
            1);

  auto latest = latest_attempt_of_proposal(store_, p_, b);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->resolved_by, finished->event.id);
  EXPECT_EQ(latest_attempt_of_proposal(store_, p_, tid("NONE")).error().kind, ErrorKind::NotFound);
  EXPECT_EQ(pending_apply_for_source(store_, p_, tid("OLD")).error().kind, ErrorKind::NotFound);
}

TEST_F(ApplicationTest, FinishChecksTheTargetProvenance) {
  const std::string a = approved();
  auto started = start(a, plan("PA"));
  ASSERT_TRUE(started) << started.error().display();
  reindex();
  core::Json moved = written_payload();
  moved["source_ref"]["pointer"] = "/items/1";
  set_work_payload(w1_, "W1", moved);
  auto finished = finish(a, started->value.event_id);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind, ErrorKind::SourceConflict);
  EXPECT_EQ(finished.error().text, "post-write target provenance does not match the exact source pointer");

  auto failed = stop(a, started->value.event_id, false);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->value.status, ProposalStatus::Failed);
  EXPECT_EQ(failed->event.event_type, "proposal.apply_failed");
}

TEST_F(ApplicationTest, StartChecksItsPlanAndBaseline) {
  const std::string a = approved();
  core::mutation::MutationWritePlan other_base = plan("PA");
  other_base.before_fingerprint = "sha256:" + std::string(64, 'c');
  auto refused = start(a, other_base);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "write plan disagrees with proposal baseline");
  core::mutation::MutationWritePlan same = plan("PA");
  same.after_fingerprint = same.before_fingerprint;
  EXPECT_EQ(start(a, same).error().kind, ErrorKind::InvalidInput);
  // Nothing of the refused starts was recorded, so the plan can still be used.
  EXPECT_TRUE(start(a, plan("PA")));
}

TEST_F(ApplicationTest, AHostFieldEditFinishesAsAppliedWithItsBinding) {
  core::mutation::MutationPatch hosted = hosted_patch("req-7");
  auto created = create(draft(hosted));
  ASSERT_TRUE(created) << created.error().display();
  const std::string id = created->proposal.id;
  ASSERT_TRUE(review(id, ProposalAction::Submit));
  ASSERT_TRUE(review(id, ProposalAction::Approve));
  auto started = start(id, plan("PH"));
  ASSERT_TRUE(started) << started.error().display();
  reindex();
  auto finished = finish(id, started->value.event_id);
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_EQ(finished->event.event_type, "proposal.applied");
  EXPECT_EQ(finished->event.payload["host_edit"]["request_key"], "req-7");
  EXPECT_FALSE(finished->event.payload.contains("released_claim_ids"));
}

TEST_F(ApplicationTest, AWorkActionPassesTheGateAndReleasesItsClaim) {
  core::mutation::MutationPatch cancel = patch("stop this work");
  cancel.work_action = core::work_action::WorkActionBinding{core::WorkAction::Cancel, core::WorkStatus::Ready,
                                                            core::WorkStatus::Cancelled, std::nullopt};
  cancel.changes = core::Json{{"status", "cancelled"}, {"blocker", nullptr}};

  auto ungated = create(draft(cancel, tid("S1")));
  ASSERT_FALSE(ungated);
  EXPECT_EQ(ungated.error().kind, ErrorKind::Unsupported);

  int gate_calls = 0;
  std::optional<std::string> gated_session;
  ApplicationChecks checks;
  checks.work_action_gate = [&](sqlite::Connection&, const std::string&, uint64_t,
                                const core::mutation::MutationPatch& request, const core::Json& target,
                                const std::optional<std::string>& session) -> core::Status {
    ++gate_calls;
    gated_session = session;
    EXPECT_TRUE(request.work_action);
    EXPECT_EQ(target["id"], w1_);
    return {};
  };
  const mutation::ProposalChecks proposal_checks{checks.work_action_gate};
  auto created = mutation::create_proposal(store_, p_, revision(), draft(cancel, tid("S1")), proposal_checks);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->proposal.mutation_type, "work.cancel");
  EXPECT_EQ(created->event.payload["work_action"]["action"], "cancel");
  const std::string id = created->proposal.id;
  for (ProposalAction action : {ProposalAction::Submit, ProposalAction::Approve})
    ASSERT_TRUE(
        mutation::review_proposal(store_, p_, id, revision(), action, "alice", "ok", proposal_checks));

  raw_exec(
      fmt::format("INSERT INTO claims(id,project_id,work_item_id,session_id,agent_id,status,acquired_at,"
                  "revision) VALUES('{}','{}','{}','{}','a','active',0,1)",
                  tid("C1"), p_, w1_, tid("S1")));
  core::Json cancelled = written_payload();
  cancelled["status"] = "cancelled";
  core::mutation::MutationWritePlan cancel_plan = plan("PC");
  cancel_plan.target_after_hash = *core::mutation::target_hash(cancelled);
  auto started = start_application(store_, p_, revision(), id, cancel_plan, "runtime", "apply", checks);
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(gate_calls, 4);
  EXPECT_EQ(gated_session, tid("S1"));

  reindex();
  set_work_payload(w1_, "W1", cancelled);
  auto finished =
      finish_application(store_, p_, revision(), id, started->value.event_id, "runtime", "done", checks);
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_EQ(finished->event.event_type, "work.cancelled");
  EXPECT_EQ(finished->event.summary, "Verified source work action Cancel");
  EXPECT_EQ(finished->event.payload["released_claim_ids"], core::Json::array({tid("C1")}));
  EXPECT_EQ(finished->event.payload["action_reason"], "stop this work");
  EXPECT_EQ(finished->event.payload["creating_session_id"], tid("S1"));
  EXPECT_EQ(raw_int(fmt::format(
                "SELECT count(*) FROM claims WHERE id='{}' AND status='released' AND revision=2", tid("C1"))),
            1);
}

}  // namespace
}  // namespace kiv::store::mutation_apply
