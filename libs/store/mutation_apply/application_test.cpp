/*
 * Takes approved proposals through a start and then a finish or a stop, and checks the results,
 * the stored events and the rows they change. No source file is written here: the tests play the
 * runtime's part by updating the source and work item rows between start and finish. A plan, the
 * updated source and the updated payload must therefore agree on fingerprint and target hash, or
 * the finish refuses. The usual order is create, submit, approve, start, re-index, finish, and
 * tests that expect a refusal break one link of it. Later tests add work actions, whose gate,
 * claims and completion evidence come into play as well.
 */
#include "store/mutation_apply/application.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "core/mutation/write_plan.hpp"
#include "store/evidence/evidence_store.hpp"
#include "store/mutation/testing/proposal_fixture.hpp"
#include "store/work_action/completion_receipt.hpp"

namespace kiv::store::mutation_apply {
namespace {

using core::ErrorKind;
using core::mutation::ProposalAction;
using mutation::ProposalStatus;
using mutation::testing::kFingerprint;

// The source's fingerprint once the planned write is done. It must differ from kFingerprint, the
// one before the write, because a plan whose two fingerprints are equal is refused as invalid
// input.
const std::string kAfter = "sha256:" + std::string(64, 'b');

// Shares the plan, the re-indexed state and the step calls between the tests. The helpers start,
// finish and stop read revision() at the moment of the call, so a test can chain writes without
// tracking the expected revision, and a refusal comes from the rule under test and not from a
// stale revision.
class ApplicationTest : public mutation::testing::ProposalTest {
 protected:
  // A proposal reviewed up to approval.
  std::string approved() {
    // EXPECT is used here because ASSERT returns from the function without a value, which a helper
    // returning a string cannot do.
    auto created = create(draft(patch()));
    EXPECT_TRUE(created) << created.error().display();
    EXPECT_TRUE(review(created->proposal.id, ProposalAction::Submit));
    EXPECT_TRUE(review(created->proposal.id, ProposalAction::Approve));
    return created->proposal.id;
  }
  // W1 as the re-indexing after the planned write projects it.
  core::Json written_payload() const {
    // Starts from W1's unchanged payload and replaces what the write changes. Fingerprint and
    // revision 3 repeat what reindex() puts in the source row; change one and the other must
    // follow.
    core::Json payload = meta_json(w1_, "W1");
    payload["title"] = "New title";
    payload["source_ref"]["source_fingerprint"] = kAfter;
    payload["source_ref"]["source_revision"] = 3;
    return payload;
  }
  // The tag alone sets the plan's ID; the other facts are the same for each tag. So plan("PA")
  // called twice gives equal plans, while "PA" and "PB" describe the same write under two IDs. A
  // test whose write ends in another payload must replace target_after_hash before the start.
  core::mutation::MutationWritePlan plan(std::string_view tag) const {
    return {tid(tag), kFingerprint, kAfter, 10, 12, *core::mutation::target_hash(written_payload())};
  }
  // Brings the source row and W1 to the planned state together, since the finish compares both
  // with the plan. It overwrites W1's payload, so a test that needs a different one has to set it
  // after this call.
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
  // The actor can be chosen so that a test can try the limits on its length; the reason stays
  // "stopped", which the payload checks rely on.
  auto stop(const std::string& id, const std::string& attempt, bool conflict,
            std::string_view actor = "runtime") {
    return stop_application(store_, p_, revision(), id, attempt, conflict, actor, "stopped");
  }
  // An event's payload as the log stores it.
  std::string stored_payload(const std::string& event_id) {
    // Reads the raw text instead of the returned event's parsed payload, so that a difference in
    // how the payload is written out also shows.
    return *store_.connection.query_value<std::string>("SELECT payload_json FROM events WHERE id=?1",
                                                       event_id);
  }
};

// Every step stores its payload byte for byte as below: the start with its
// whole plan and a null work action, the stop naming its attempt, the finish
// with the plan's facts and, for a work action, its reason, creating session
// (null without one) and released claims.
TEST_F(ApplicationTest, EveryStepStoresItsPayloadExactly) {
  const std::string a = approved();
  auto started = start(a, plan("PA"));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(stored_payload(started->event.id),
            core::json::compact(core::Json{{"actor", "runtime"},
                                           {"proposal_id", a},
                                           {"reason", "apply"},
                                           {"source_id", src_},
                                           {"source_write_confirmed", false},
                                           {"work_action", nullptr},
                                           {"write_plan", core::codec::to_json(plan("PA"))}}));
  // The facts that tie a stop to its attempt. The status is not among them: conflict or failed
  // shows in the event type and the proposal, not in this payload.
  const core::Json attempt{{"proposal_id", a},
                           {"source_id", src_},
                           {"attempt_event_id", started->value.event_id},
                           {"write_plan_id", tid("PA")}};
  // The first pass stops the attempt as a conflict. The second tries to stop the same attempt as
  // failed and must be refused, because an attempt has exactly one outcome.
  for (bool conflict : {true, false}) {
    auto stopped = stop(a, started->value.event_id, conflict);
    if (!conflict) {
      EXPECT_FALSE(stopped);  // already resolved
      continue;
    }
    ASSERT_TRUE(stopped) << stopped.error().display();
    core::Json expected = attempt;
    expected["actor"] = "runtime";
    expected["reason"] = "stopped";
    EXPECT_EQ(stored_payload(stopped->event.id), core::json::compact(expected));
  }

  struct Case {
    std::string name;
    core::mutation::MutationPatch patch;
    std::optional<std::string> session;
  };
  // The text given to patch() comes back as action_reason in the finish event, apart from the
  // reason passed to the finish itself: "stop this work" against "done".
  core::mutation::MutationPatch cancel = patch("stop this work");
  cancel.work_action = core::work_action::WorkActionBinding{core::WorkAction::Cancel, core::WorkStatus::Ready,
                                                            core::WorkStatus::Cancelled, std::nullopt};
  cancel.changes = core::Json{{"status", "cancelled"}, {"blocker", nullptr}};
  ApplicationChecks checks;
  // Accepts all requests. The store's own gate refuses a work action without a session, so the
  // last case, which expects a null creating session, could not be created under it.
  checks.work_action_gate = [](sqlite::Connection&, const std::string&, uint64_t,
                               const core::mutation::MutationPatch&, const core::Json&,
                               const std::optional<std::string>&) -> core::Status { return {}; };
  // Creating and reviewing a proposal take the gate too, so the same one has to be passed there
  // and not only to the start.
  const mutation::ProposalChecks proposal_checks{checks.work_action_gate};
  int n = 0;
  for (const Case& c :
       {Case{"fields", patch(), std::nullopt}, Case{"hosted", hosted_patch("req-9"), std::nullopt},
        Case{"work action", cancel, tid("S1")}, Case{"work action without session", cancel, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    // Gives the plans the IDs of P1 to P4. A recorded plan ID stays taken even after its attempt
    // has ended, so the cases cannot share one.
    const std::string tag = fmt::format("P{}", ++n);
    // The source and W1 as they were before the previous case's write.
    raw_exec(fmt::format("UPDATE sources SET fingerprint='{}',revision=2 WHERE id='{}'", kFingerprint, src_));
    set_work_payload(w1_, "W1", meta_json(w1_, "W1"));
    auto created =
        mutation::create_proposal(store_, p_, revision(), draft(c.patch, c.session), proposal_checks);
    ASSERT_TRUE(created) << created.error().display();
    const std::string id = created->proposal.id;
    for (ProposalAction action : {ProposalAction::Submit, ProposalAction::Approve})
      ASSERT_TRUE(
          mutation::review_proposal(store_, p_, id, revision(), action, "alice", "ok", proposal_checks));
    core::Json written = written_payload();
    // Only the work action cases end in another status. The hash is taken after this line, because
    // the one from plan(tag) covers the payload without it.
    if (c.patch.work_action) written["status"] = "cancelled";
    core::mutation::MutationWritePlan p = plan(tag);
    p.target_after_hash = *core::mutation::target_hash(written);
    auto begun = start_application(store_, p_, revision(), id, p, "runtime", "apply", checks);
    ASSERT_TRUE(begun) << begun.error().display();
    reindex();
    // Must follow reindex(), which has just stored the payload without the cancelled status. For
    // the two cases without a work action this stores the same payload again.
    set_work_payload(w1_, "W1", written);
    auto finished =
        finish_application(store_, p_, revision(), id, begun->value.event_id, "runtime", "done", checks);
    ASSERT_TRUE(finished) << finished.error().display();
    core::Json expected{{"proposal_id", id},
                        {"source_id", src_},
                        {"attempt_event_id", begun->value.event_id},
                        {"write_plan_id", p.id},
                        {"before_fingerprint", p.before_fingerprint},
                        {"after_fingerprint", p.after_fingerprint},
                        {"target_after_hash", p.target_after_hash},
                        {"source_revision", 3},
                        {"target_revision", 3},
                        {"actor", "runtime"},
                        {"reason", "done"}};
    // The optional keys are added only for the cases that have them, so the exact comparison also
    // proves that a plain field edit stores none of them.
    if (c.patch.host_edit) expected["host_edit"] = core::codec::to_json(*c.patch.host_edit);
    if (c.patch.work_action) {
      expected["work_action"] = core::codec::to_json(*c.patch.work_action);
      expected["action_reason"] = "stop this work";
      // Both branches are made Json because the conditional needs one common type. A missing
      // session is stored as null under its key; the key is not left out.
      expected["creating_session_id"] = c.session ? core::Json(*c.session) : core::Json(nullptr);
      // This test inserts no claims, so nothing is released, yet a work action still stores the
      // key with an empty list.
      expected["released_claim_ids"] = core::Json::array();
    }
    EXPECT_EQ(stored_payload(finished->event.id), core::json::compact(expected));
  }
}

// Two approved proposals, a and b, aim at the same source. While a's attempt is open b cannot
// start; once a is stopped b starts and finishes. The steps build on each other, so their order
// matters.
TEST_F(ApplicationTest, StartFinishAndStopRecordTheirOutcomes) {
  const std::string a = approved();
  const std::string b = approved();
  // Submitted but never approved, to show that the start itself checks the status.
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
  // An open attempt does not show in the status, which stays approved until an outcome is
  // recorded. The revision stands at 4 after the creation, two reviews and the start.
  auto after_start = mutation::load_proposal(store_, p_, a);
  EXPECT_EQ(after_start->status, ProposalStatus::Approved);
  EXPECT_EQ(after_start->revision, 4u);
  const std::string attempt_a = started->value.event_id;

  // The block is per source, not per proposal: b has no attempt of its own, and its plan carries a
  // fresh ID.
  auto second = start(b, plan("PB"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::MutationConflict);
  EXPECT_EQ(second.error().text, "source has an unfinished application; inspect and recover it first");
  EXPECT_EQ((*pending_apply_for_source(store_, p_, src_))->event_id, attempt_a);

  // The file was not written as planned: the finish refuses and the attempt stays open.
  auto early = finish(a, attempt_a);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text, "post-write projection does not match the planned source and target facts");
  // The star takes the optional out of the result, so this asks whether an attempt is pending and
  // not merely whether the lookup worked.
  EXPECT_TRUE(*pending_apply_for_source(store_, p_, src_));

  // A blank actor and one of 257 characters are both refused, and the accepted stop below uses
  // 256, so the limit includes 256. The refusals leave the attempt open, or that stop could not
  // succeed.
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
  // The stop moved the proposal from approved to conflict, so a second outcome is refused whatever
  // status it asks for.
  auto again = stop(a, attempt_a, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "only an approved pending application can be resolved");

  // The source is free again by now, so the refusal is due to the plan ID alone. It stays reserved
  // after a stopped attempt, and for other proposals too.
  auto reused = start(b, plan("PA"));
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().text, "write plan ID is already recorded");

  auto started_b = start(b, plan("PB"));
  ASSERT_TRUE(started_b) << started_b.error().display();
  // The attempt ID belongs to a and is already resolved, so it cannot finish b even though b has
  // an open attempt. That attempt is untouched and is finished below.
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
  // The start event carries source_write_confirmed as false and work_action as null; the finish of
  // a field edit leaves both keys out.
  EXPECT_FALSE(payload.contains("source_write_confirmed"));
  EXPECT_FALSE(payload.contains("work_action"));
  EXPECT_EQ(raw_int(fmt::format("SELECT applied_at IS NOT NULL FROM mutation_proposals WHERE id='{}'", b)),
            1);

  auto latest = latest_attempt_of_proposal(store_, p_, b);
  ASSERT_TRUE(latest && *latest);
  // The link from an attempt to its outcome is the ID of the finish event; before that the field
  // is empty.
  EXPECT_EQ((*latest)->resolved_by, finished->event.id);
  // Both lookups answer NotFound here instead of an empty optional, which keeps "no attempt" apart
  // from "nothing to look in".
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
  // Set after reindex(), which would put the old pointer back. Source fingerprint and revision are
  // as planned, so only the moved pointer is wrong, and the finish reports it as a source conflict
  // with its own message.
  set_work_payload(w1_, "W1", moved);
  auto finished = finish(a, started->value.event_id);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind, ErrorKind::SourceConflict);
  EXPECT_EQ(finished.error().text, "post-write target provenance does not match the exact source pointer");

  // Possible only because the refused finish left the attempt open. With conflict false the
  // proposal ends as failed.
  auto failed = stop(a, started->value.event_id, false);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->value.status, ProposalStatus::Failed);
  EXPECT_EQ(failed->event.event_type, "proposal.apply_failed");
}

TEST_F(ApplicationTest, StartChecksItsPlanAndBaseline) {
  const std::string a = approved();
  core::mutation::MutationWritePlan other_base = plan("PA");
  // A well-formed fingerprint, but not the one the proposal was made against, so the plan would
  // overwrite a source state nobody approved.
  other_base.before_fingerprint = "sha256:" + std::string(64, 'c');
  auto refused = start(a, other_base);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "write plan disagrees with proposal baseline");
  core::mutation::MutationWritePlan same = plan("PA");
  // A plan that leaves the source unchanged is refused as invalid input, before any attempt is
  // recorded.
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
  // Claims are released only for work actions; a host field edit is recorded like a plain edit,
  // with its binding added.
  EXPECT_FALSE(finished->event.payload.contains("released_claim_ids"));
}

TEST_F(ApplicationTest, AWorkActionPassesTheGateAndReleasesItsClaim) {
  core::mutation::MutationPatch cancel = patch("stop this work");
  cancel.work_action = core::work_action::WorkActionBinding{core::WorkAction::Cancel, core::WorkStatus::Ready,
                                                            core::WorkStatus::Cancelled, std::nullopt};
  cancel.changes = core::Json{{"status", "cancelled"}, {"blocker", nullptr}};

  // The draft has a session, so what is missing is only the gate. With none set, a work action is
  // refused as unsupported instead of passing unchecked.
  auto ungated = mutation::create_proposal(store_, p_, revision(), draft(cancel, tid("S1")),
                                           mutation::ProposalChecks{nullptr});
  ASSERT_FALSE(ungated);
  EXPECT_EQ(ungated.error().kind, ErrorKind::Unsupported);

  int gate_calls = 0;
  std::optional<std::string> gated_session;
  ApplicationChecks checks;
  // Captures by reference, so the copy handed to proposal_checks below counts into the same
  // gate_calls and gated_session.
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

  // Held by S1, the session that created the proposal, since the finish releases only that
  // session's claims on the item. It starts at revision 1, and the release must raise it to 2.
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
  // Four calls have been given the gate so far: the creation, the two reviews and the start. The
  // request is thus checked again at each step, as the state may have changed since the last one.
  EXPECT_EQ(gate_calls, 4);
  EXPECT_EQ(gated_session, tid("S1"));

  reindex();
  set_work_payload(w1_, "W1", cancelled);
  auto finished =
      finish_application(store_, p_, revision(), id, started->value.event_id, "runtime", "done", checks);
  ASSERT_TRUE(finished) << finished.error().display();
  // A work action has its own event type in place of "proposal.applied".
  EXPECT_EQ(finished->event.event_type, "work.cancelled");
  EXPECT_EQ(finished->event.summary, "Verified source work action Cancel");
  EXPECT_EQ(finished->event.payload["released_claim_ids"], core::Json::array({tid("C1")}));
  EXPECT_EQ(finished->event.payload["action_reason"], "stop this work");
  EXPECT_EQ(finished->event.payload["creating_session_id"], tid("S1"));
  EXPECT_EQ(raw_int(fmt::format(
                "SELECT count(*) FROM claims WHERE id='{}' AND status='released' AND revision=2", tid("C1"))),
            1);
}

// W1 in progress under the session S1's claim, with evidence for its one
// criterion, completed through a proposal under the store's own checks.
TEST_F(ApplicationTest, ACompletingFinishIsCheckedAndLeavesItsReceipt) {
  core::WorkItem item;
  item.meta = meta(w1_, "W1");
  item.title = "Work";
  item.raw_status = "in_progress";
  item.status = core::WorkStatus::InProgress;
  item.next_action = "finish the parser";
  item.acceptance = {"parser reads every example"};
  set_work_payload(w1_, "W1", core::codec::to_json(item));
  // The status is kept in columns as well as in the payload, so both are changed to keep them in
  // agreement. The same pair of writes follows the completion below.
  raw_exec(
      fmt::format("UPDATE work_items SET status='in_progress',raw_status='in_progress' WHERE id='{}'", w1_));
  raw_exec(
      fmt::format("INSERT INTO claims(id,project_id,work_item_id,session_id,agent_id,status,acquired_at,"
                  "revision) VALUES('{}','{}','{}','{}','a','active',0,1)",
                  tid("C1"), p_, w1_, tid("S1")));
  // Used for the evidence and for the binding, so that the evidence speaks for the same source
  // commit as the completion.
  const std::string sha(40, 'c');
  auto recorded =
      evidence::record_evidence(store_, p_, revision(),
                                evidence::EvidenceDraft{.external_key = "EV-1",
                                                        .work_item_key = "W1",
                                                        .evidence_type = "test",
                                                        .level = core::EvidenceLevel::LocallyVerified,
                                                        .summary = "examples pass",
                                                        .locator = "reports/examples.xml",
                                                        .sha256 = std::string(64, 'd'),
                                                        .source_sha = sha,
                                                        .command = "ctest",
                                                        .scope = {"W1"},
                                                        .branch_id = std::nullopt,
                                                        .verified_at = 5});
  ASSERT_TRUE(recorded) << recorded.error().display();
  const core::Evidence& e = recorded->value;
  // Ties the item's criterion, by its exact text, to the evidence ID, and carries a full copy of
  // the evidence. That copy is what lets the finish notice a later edit. The evidence's level
  // equals the required minimum, which is enough.
  const core::completion::CompletionBinding binding{.version = 1,
                                                    .source_sha = sha,
                                                    .minimum_level = core::EvidenceLevel::LocallyVerified,
                                                    .acceptance = {{"parser reads every example", {e.id}}},
                                                    .evidence = {e}};
  core::mutation::MutationPatch completing = patch("the parser is done");
  completing.work_action = core::work_action::WorkActionBinding{
      core::WorkAction::Complete, core::WorkStatus::InProgress, core::WorkStatus::Completed, binding};
  completing.changes = core::Json{{"status", "completed"}};

  // Without a session the store's own gate refuses the work action.
  auto sessionless = create(draft(completing));
  ASSERT_FALSE(sessionless);
  EXPECT_EQ(sessionless.error().text, "work actions require an explicit work-bound session");
  auto created = create(draft(completing, tid("S1")));
  ASSERT_TRUE(created) << created.error().display();
  const std::string id = created->proposal.id;
  ASSERT_TRUE(review(id, ProposalAction::Submit));
  ASSERT_TRUE(review(id, ProposalAction::Approve));

  // Copied from the item in progress, so title and criterion stay as they were and only status and
  // source reference change. The hash from plan("PC") covers the "New title" payload and has to be
  // replaced.
  core::WorkItem completed = item;
  completed.status = core::WorkStatus::Completed;
  completed.raw_status = "completed";
  completed.meta.source_ref.source_fingerprint = kAfter;
  completed.meta.source_ref.source_revision = 3;
  const core::Json completed_payload = core::codec::to_json(completed);
  core::mutation::MutationWritePlan complete_plan = plan("PC");
  complete_plan.target_after_hash = *core::mutation::target_hash(completed_payload);
  auto started = start(id, complete_plan);
  ASSERT_TRUE(started) << started.error().display();
  reindex();
  set_work_payload(w1_, "W1", completed_payload);
  raw_exec(fmt::format("UPDATE work_items SET status='completed',raw_status='completed' WHERE id='{}'", w1_));

  // Evidence edited after it was bound: the finish refuses and the attempt stays open.
  raw_exec(
      fmt::format("UPDATE evidence SET summary='edited',payload_json=json_set(payload_json,'$.summary',"
                  "'edited') WHERE id='{}'",
                  e.id));
  // Source and target match the plan here, so only the evidence check can refuse. The claim
  // checked below is still active, which shows that a refused finish releases nothing.
  auto refused = finish(id, started->value.event_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::EvidenceMissing);
  EXPECT_EQ(refused.error().text, fmt::format("evidence {} changed after binding", e.id));
  EXPECT_TRUE(*pending_apply_for_source(store_, p_, src_));
  EXPECT_EQ(raw_int(fmt::format("SELECT count(*) FROM claims WHERE id='{}' AND status='active'", tid("C1"))),
            1);
  // Restores the bound summary in column and payload alike. The evidence then equals its copy
  // again, and the same attempt can be finished without a new start.
  raw_exec(
      fmt::format("UPDATE evidence SET summary='examples pass',payload_json=json_set(payload_json,"
                  "'$.summary','examples pass') WHERE id='{}'",
                  e.id));

  auto finished = finish(id, started->value.event_id);
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_EQ(finished->event.event_type, "work.completed");
  EXPECT_EQ(finished->event.payload["released_claim_ids"], core::Json::array({tid("C1")}));
  EXPECT_EQ(finished->event.payload["work_action"]["completion"]["evidence"][0]["id"], e.id);
  // Reads the completion back through the receipt lookup, not from the returned event. The result
  // holds an optional, hence the two checks and the double star; the binding found must equal the
  // one requested, evidence copy included.
  auto receipt = work_action::latest_completed_work_receipt(store_, p_, "W1", std::nullopt);
  ASSERT_TRUE(receipt) << receipt.error().display();
  ASSERT_TRUE(*receipt);
  EXPECT_EQ(**receipt, binding);
}

}  // namespace
}  // namespace kiv::store::mutation_apply
