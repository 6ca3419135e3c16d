/*
 * Records the application of an approved proposal to its source as a start followed by a finish or
 * a stop, each made in one write transaction together with its event. The start stores the write
 * plan in the event log and leaves the proposal approved; the code here doesn't write the source
 * itself. The finish compares the projected rows with that stored plan before it marks the
 * proposal applied, and a stop marks it failed or in conflict. Both find the attempt through
 * load_pending_application, so an attempt must be the proposal's latest and still unresolved. The
 * inner functions fill the event that the transaction was given.
 */
#include "store/mutation_apply/application.hpp"

#include <fmt/format.h>

#include "core/claim_record.hpp"
#include "core/codec/record.hpp"
#include "core/event_payload/payloads.hpp"
#include "core/mutation/bound_proposal.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "store/events/write_transaction.hpp"
#include "store/mutation/proposal_target.hpp"
#include "store/sessions/session_record.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::store::mutation_apply {
namespace {

using core::mutation::MutationPatch;
using core::mutation::ProposalStatus;

// Both limits count bytes, so text outside ASCII reaches them with fewer characters.
constexpr size_t kMaxActorBytes = 256;
constexpr size_t kMaxReasonBytes = 16384;
// One above the largest signed 64-bit integer, which is SQLite's integer range; compare with >= to
// refuse it.
constexpr uint64_t kMaxSqliteInteger = uint64_t{1} << 63;

// Lengths count the texts as given; emptiness is judged after trimming.
core::Status check_actor_and_reason(std::string_view actor, std::string_view reason) {
  // A reason of 16384 bytes passes and one of 16385 is refused, even if the surplus is only
  // trailing spaces. A text of nothing but spaces is refused at any length.
  if (actor.size() > kMaxActorBytes || reason.size() > kMaxReasonBytes || core::text::is_blank(actor) ||
      core::text::is_blank(reason)) {
    return core::fail(core::Error::invalid_input("application requires a bounded actor and reason"));
  }
  return {};
}

namespace payload = core::event_payload;

// Gives nullopt for a request without a work action, so the start event can take the result as it
// is.
std::optional<payload::JsonObject> work_action_object(const MutationPatch& request) {
  if (!request.work_action) return std::nullopt;
  return core::codec::to_json(*request.work_action).get<payload::JsonObject>();
}

// The members an applied write plan's event carries, alike in WorkApplied and HostEditApplied.
template <class P>
P applied_payload(const MutationProposal& proposal, const PendingApplication& pending,
                  uint64_t source_revision, uint64_t target_revision, std::string_view actor,
                  std::string_view reason) {
  // The plan comes from the recorded attempt and not from the caller, so the closing event repeats
  // the ids and hashes that the start event stored. P has to offer all the members set below.
  const core::mutation::MutationWritePlan& plan = pending.attempt.write_plan;
  P p;
  p.proposal_id = proposal.id;
  p.source_id = proposal.source_id;
  p.attempt_event_id = pending.attempt.event_id;
  p.write_plan_id = plan.id;
  p.source_revision = source_revision;
  p.target_revision = target_revision;
  p.before_fingerprint = plan.before_fingerprint;
  p.after_fingerprint = plan.after_fingerprint;
  p.target_after_hash = plan.target_after_hash;
  p.actor = std::string(actor);
  p.reason = std::string(reason);
  return p;
}

struct FinishKind {
  std::string event_type;
  std::string summary;
};

// A work action takes precedence over a host edit when a request has both. Plain field edits and
// requests with neither end up as proposal.applied.
FinishKind finish_kind(const MutationPatch& request) {
  if (request.work_action) {
    // Indexed by the numeric value of the action, so the rows must stay in the order of the
    // WorkAction enumerators. A new enumerator needs a row here, or the lookup reads past the end.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kActions = {{
        {"work.progressed", "Progress"},
        {"work.blocked", "Block"},
        {"work.unblocked", "Unblock"},
        {"work.cancelled", "Cancel"},
        {"work.reopened", "Reopen"},
        {"work.completed", "Complete"},
    }};
    auto [type, name] = kActions[static_cast<size_t>(request.work_action->action)];
    return {std::string(type), fmt::format("Verified source work action {}", name)};
  }
  if (request.host_edit) {
    switch (request.host_edit->action) {
      case core::mutation::HostEditAction::ActivateDraft:
        return {"work.draft_activated", "Explicitly activated source-declared draft"};
      case core::mutation::HostEditAction::ConfirmOrdinary:
        return {"work.ordinary_confirmed",
                "Recorded ordinary completion; no engineering verification asserted"};
      // Leaves the switch for the general event type below; a field edit has no type of its own.
      case core::mutation::HostEditAction::Fields:
        break;
    }
  }
  return {"proposal.applied", "Verified source mutation and projection"};
}

// Shared by the row comparison and the payload hash comparison in finish_inner, so both report the
// same conflict.
core::Error projection_mismatch() {
  return core::Error::source_conflict(
      "post-write projection does not match the planned source and target facts");
}

// Runs inside the write transaction of start_application. All checks come before the UPDATE, so a
// refused start has changed no row by then. The status stays Approved, which
// load_pending_application later requires.
core::Status start_inner(sqlite::Connection& connection, const std::string& project_id,
                         uint64_t expected_revision, const std::string& proposal_id,
                         const core::mutation::MutationWritePlan& plan, std::string_view actor,
                         std::string_view reason, const ApplicationChecks& checks, events::NewEvent& event) {
  KIV_TRY_ASSIGN(MutationProposal proposal, mutation::get_proposal(connection, project_id, proposal_id));
  if (proposal.status != ProposalStatus::Approved) {
    return core::fail(core::Error::invalid_transition("source application requires an approved proposal"));
  }
  // The lookup is by source and not by proposal: an open attempt of another proposal on the same
  // source also blocks this start. Two open attempts would each plan from a baseline that the
  // other may replace.
  KIV_TRY_ASSIGN(std::optional<ApplyAttempt> pending,
                 mutation::pending_apply_attempt(connection, project_id, proposal.source_id));
  if (pending) {
    return core::fail(
        core::Error::mutation_conflict("source has an unfinished application; inspect and recover it first"));
  }
  // Searches the whole project's start events, so a plan ID stays used even after its attempt has
  // failed. A retry needs a plan with a new ID.
  KIV_TRY_ASSIGN(int64_t reused,
                 connection.query_value<int64_t>("SELECT EXISTS(SELECT 1 FROM events WHERE project_id=?1 AND "
                                                 "event_type='proposal.apply_started' AND "
                                                 "json_extract(payload_json,'$.write_plan.id')=?2)",
                                                 project_id, plan.id));
  if (reused != 0) return core::fail(core::Error::invalid_input("write plan ID is already recorded"));
  // The plan must begin at the very source content the proposal was made against; otherwise its
  // after values would describe a change to some other text.
  if (plan.before_fingerprint != proposal.base_fingerprint)
    return core::fail(core::Error::source_conflict("write plan disagrees with proposal baseline"));
  KIV_TRY_ASSIGN(MutationPatch request,
                 core::mutation::decode_bound_proposal(records::core_proposal(proposal)));
  // Checks the target again at start, since the source or the work item may have changed after the
  // proposal was approved.
  KIV_TRY_ASSIGN(
      mutation::MutationTargetRow target,
      mutation::verify_proposal_target(connection, project_id, proposal.source_id, proposal.base_fingerprint,
                                       proposal.mutation_type, request));
  // The gate gets the payload just loaded and the session that created the proposal, not the actor
  // who starts the application.
  KIV_TRY(mutation::pass_work_action_gate(mutation::ProposalChecks{checks.work_action_gate}, connection,
                                          project_id, expected_revision, request, target.payload,
                                          proposal.created_by_session));
  // Only the revision moves. With a proposal at revision 2, the start makes it 3 while its status
  // remains Approved.
  KIV_TRY(
      connection.execute("UPDATE mutation_proposals SET revision=revision+1 WHERE project_id=?1 AND id=?2",
                         project_id, proposal_id));
  KIV_TRY(load_apply_session(connection, project_id, proposal, event));
  // source_write_confirmed is false because this event is recorded as an intention. The full plan
  // goes into the payload, since finishing and stopping read it back from there.
  KIV_TRY_ASSIGN(event.payload, payload::typed_payload(
                                    event.event_type,
                                    payload::ApplyStarted{
                                        .proposal_id = proposal.id,
                                        .source_id = proposal.source_id,
                                        .write_plan = core::codec::to_json(plan).get<payload::JsonObject>(),
                                        .source_write_confirmed = false,
                                        .actor = std::string(actor),
                                        .reason = std::string(reason),
                                        .work_action = work_action_object(request)}));
  return {};
}

// Expects the source to have been written and projected again before the call, since it compares
// the stored rows with the plan's after values. The proposal is updated only after those
// comparisons and the completion checks have passed.
core::Result<MutationProposal> finish_inner(sqlite::Connection& connection, const std::string& project_id,
                                            uint64_t expected_revision, const std::string& proposal_id,
                                            const std::string& attempt_event_id, std::string_view actor,
                                            std::string_view reason, const ApplicationChecks& checks,
                                            events::NewEvent& event) {
  KIV_TRY_ASSIGN(PendingApplication pending,
                 load_pending_application(connection, project_id, proposal_id, attempt_event_id));
  MutationProposal& proposal = pending.proposal;
  const core::mutation::MutationWritePlan& plan = pending.attempt.write_plan;
  KIV_TRY_ASSIGN(MutationPatch request,
                 core::mutation::decode_bound_proposal(records::core_proposal(proposal)));
  KIV_TRY_ASSIGN(mutation::MutationTargetRow row,
                 mutation::load_target_row(connection, project_id, request.target, proposal.source_id));
  // The row must be fresh, carry the planned fingerprint and still have the config the request was
  // made under. If the source hasn't been projected again, its row still has the before
  // fingerprint and the finish is refused here, unless the plan leaves the fingerprint unchanged.
  if (row.source.freshness != core::SourceFreshness::Fresh ||
      row.source.fingerprint != plan.after_fingerprint ||
      !core::json::json_equal(row.source.config, request.source_config)) {
    return core::fail(projection_mismatch());
  }
  // The fingerprint covers the source; this hash covers the one target. A source that arrived as
  // planned can still be refused if the target's payload came out differently.
  KIV_TRY_ASSIGN(std::string after_hash, core::mutation::target_hash(row.payload));
  if (after_hash != plan.target_after_hash) return core::fail(projection_mismatch());

  // Depends on the completion part being present, not on the action's name. The projected item
  // itself must say Completed; the request's wish to complete it isn't enough.
  if (request.work_action && request.work_action->completion) {
    auto item = core::codec::read<core::WorkItem>(row.payload);
    if (!item) return core::fail(core::Error::json(item.error().text));
    if (item->status != core::WorkStatus::Completed) {
      return core::fail(core::Error::source_conflict("completion requires a completed source projection"));
    }
    KIV_TRY_ASSIGN(std::optional<std::string> branch,
                   mutation::load_bound_session(connection, project_id, proposal));
    // A missing callback refuses the finish instead of skipping the check, so a caller that forgot
    // to supply it can't complete work unchecked.
    if (!checks.completion_check) {
      return core::fail(core::Error::unsupported_op("completing applications need the completion checks"));
    }
    KIV_TRY(checks.completion_check(connection, project_id, expected_revision, *item, branch,
                                    *request.work_action->completion));
  }

  // The metadata is read from the projected payload, and its revision later becomes the
  // target_revision of the event.
  auto meta = mutation::require_projection_meta(row.payload);
  if (!meta) return core::fail(core::Error::json(meta.error().text));
  // Ties the target to the source row just checked. If the request named /items/0 and the
  // projected target now says /items/1, the finish is refused even though the fingerprint matches.
  // The source revision must equal the row's current one, which rules out metadata left over from
  // an earlier projection.
  const core::SourceRef& after = meta->source_ref;
  if (after.source_id != proposal.source_id || after.source_fingerprint != plan.after_fingerprint ||
      after.source_revision != row.source.revision ||
      after.pointer != request.target.meta.source_ref.pointer) {
    return core::fail(
        core::Error::source_conflict("post-write target provenance does not match the exact source pointer"));
  }
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  // Formatted once and reused. The status word is part of the SQL text; the values that differ
  // between calls are bound as parameters.
  static const std::string kApplied = fmt::format(
      "UPDATE mutation_proposals SET status='{}',revision=revision+1,applied_at=?1 WHERE project_id=?2 AND "
      "id=?3",
      core::codec::enum_name(ProposalStatus::Applied));
  KIV_TRY(connection.execute(kApplied, now, project_id, proposal_id));
  // Repeats the UPDATE on the copy in memory, because that copy is what the caller receives; the
  // row isn't read again. Leave out either line and the returned proposal disagrees with the
  // store.
  proposal.status = ProposalStatus::Applied;
  proposal.revision += 1;
  KIV_TRY(load_apply_session(connection, project_id, proposal, event));

  // Must come before typed_payload, which is given the event type along with the payload. The type
  // set by finish_application is only a placeholder until here.
  FinishKind kind = finish_kind(request);
  event.event_type = std::move(kind.event_type);
  event.summary = std::move(kind.summary);
  // Holds for the two host edits that have an event type of their own in finish_kind, so the type
  // and the payload struct are chosen by matching conditions. Change one and the other has to
  // follow.
  if (!request.work_action && request.host_edit &&
      request.host_edit->action != core::mutation::HostEditAction::Fields) {
    auto applied = applied_payload<payload::HostEditApplied>(proposal, pending, row.source.revision,
                                                             meta->revision, actor, reason);
    applied.host_edit = *request.host_edit;
    KIV_TRY_ASSIGN(event.payload, payload::typed_payload(event.event_type, applied));
    return proposal;
  }
  // Takes the remaining cases: work actions, field edits and plain patches. host_edit is copied as
  // an optional and may be empty.
  auto applied = applied_payload<payload::WorkApplied>(proposal, pending, row.source.revision, meta->revision,
                                                       actor, reason);
  applied.host_edit = request.host_edit;
  if (request.work_action) {
    applied.work_action = work_action_object(request);
    // action_reason is the intent stated in the request, while reason is what the caller gave for
    // this finish; the event keeps both.
    applied.action_reason = request.intent;
    applied.creating_session_id = proposal.created_by_session;
    // Runs in the same transaction as the status change, so the event can list the claims released
    // along with it. For actions other than Cancel and Complete the list is empty.
    KIV_TRY_ASSIGN(applied.released_claim_ids, release_completed_claim(connection, project_id, proposal));
  }
  KIV_TRY_ASSIGN(event.payload, payload::typed_payload(event.event_type, applied));
  return proposal;
}

// Does no comparison with the source or target rows, so an attempt can be stopped whatever state
// the source is in. Only the proposal's approval and the attempt itself are checked.
core::Result<MutationProposal> stop_inner(sqlite::Connection& connection, const std::string& project_id,
                                          const std::string& proposal_id, const std::string& attempt_event_id,
                                          bool conflict, std::string_view actor, std::string_view reason,
                                          events::NewEvent& event) {
  KIV_TRY_ASSIGN(PendingApplication pending,
                 load_pending_application(connection, project_id, proposal_id, attempt_event_id));
  MutationProposal& proposal = pending.proposal;
  // Both outcomes leave Approved, so the same proposal can't be started, finished or stopped again
  // through this code.
  const ProposalStatus to = conflict ? ProposalStatus::Conflict : ProposalStatus::Failed;
  // The new revision must fit a signed 64-bit column. From 2^63-2 the step to 2^63-1 is allowed;
  // from 2^63-1 the result would be 2^63 and is refused before the UPDATE.
  if (proposal.revision + 1 >= kMaxSqliteInteger)
    return core::fail(core::Error::invalid_input("revision exceeds SQLite integer range"));
  KIV_TRY(
      connection.execute("UPDATE mutation_proposals SET status=?1,revision=?2 WHERE project_id=?3 AND id=?4",
                         mutation::proposal_status_name(to), proposal.revision + 1, project_id, proposal_id));
  proposal.status = to;
  proposal.revision += 1;
  KIV_TRY(load_apply_session(connection, project_id, proposal, event));
  KIV_TRY_ASSIGN(event.payload,
                 payload::typed_payload(event.event_type,
                                        payload::ApplyStopped{.proposal_id = proposal.id,
                                                              .source_id = proposal.source_id,
                                                              .attempt_event_id = pending.attempt.event_id,
                                                              .write_plan_id = pending.attempt.write_plan.id,
                                                              .actor = std::string(actor),
                                                              .reason = std::string(reason)}));
  return proposal;
}

}  // namespace

// The common entry check for finishing and stopping. It returns the proposal together with its
// attempt, so both callers work from the stored plan.
core::Result<PendingApplication> load_pending_application(sqlite::Connection& connection,
                                                          const std::string& project_id,
                                                          const std::string& proposal_id,
                                                          const std::string& attempt_event_id) {
  KIV_TRY_ASSIGN(MutationProposal proposal, mutation::get_proposal(connection, project_id, proposal_id));
  if (proposal.status != ProposalStatus::Approved) {
    return core::fail(
        core::Error::invalid_transition("only an approved pending application can be resolved"));
  }
  KIV_TRY_ASSIGN(std::optional<ApplyAttempt> latest,
                 mutation::latest_proposal_attempt(connection, project_id, proposal_id));
  // An older attempt id fails even if it belongs to this proposal, because only the latest one
  // counts. A second finish or stop for the same attempt is turned away as well.
  if (!latest || latest->event_id != attempt_event_id || latest->resolved_by) {
    return core::fail(core::Error::invalid_transition("application attempt is missing or already resolved"));
  }
  return PendingApplication{std::move(proposal), std::move(*latest)};
}

// Fills the event's work item and branch from the proposal, so start, finish and stop events are
// attached in the same way. The event type and payload remain the caller's task.
core::Status load_apply_session(sqlite::Connection& connection, const std::string& project_id,
                                const MutationProposal& proposal, events::NewEvent& event) {
  event.work_item_id = proposal.work_item_id;
  KIV_TRY_ASSIGN(event.branch_id, mutation::load_bound_session(connection, project_id, proposal));
  return {};
}

// Returns the ids of the claims it released, or an empty list when the action isn't Cancel or
// Complete or when no active claim matches. Claims that other sessions hold on the same work item
// stay active.
core::Result<std::vector<std::string>> release_completed_claim(sqlite::Connection& connection,
                                                               const std::string& project_id,
                                                               const MutationProposal& proposal) {
  KIV_TRY_ASSIGN(MutationPatch request,
                 core::mutation::decode_bound_proposal(records::core_proposal(proposal)));
  if (!request.work_action || (request.work_action->action != core::WorkAction::Cancel &&
                               request.work_action->action != core::WorkAction::Complete)) {
    return std::vector<std::string>{};
  }
  // The ids are collected before the UPDATE, because afterwards the claims are no longer Active
  // and the same search would miss them. The inner block ends the SELECT statement before the
  // table is written.
  std::vector<std::string> ids;
  {
    static const std::string kHeld = fmt::format(
        "SELECT id FROM claims WHERE project_id=?1 AND work_item_id=?2 AND session_id=?3 AND status='{}'",
        core::claim_word(core::ClaimStatus::Active));
    KIV_TRY_ASSIGN(sqlite::Statement rows,
                   connection.query(kHeld, project_id, proposal.work_item_id, proposal.created_by_session));
    for (;;) {
      KIV_TRY_ASSIGN(bool more, rows.step());
      if (!more) break;
      KIV_TRY_ASSIGN(std::string id, rows.get<std::string>(0));
      ids.push_back(std::move(id));
    }
  }
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  // The conditions must remain the same as in the SELECT above, or the returned ids and the rows
  // changed would differ. The revision goes up by one on each released claim.
  static const std::string kRelease = fmt::format(
      "UPDATE claims SET status='{}',released_at=?1,revision=revision+1 WHERE project_id=?2 AND "
      "work_item_id=?3 AND session_id=?4 AND status='{}'",
      core::claim_word(core::ClaimStatus::Released), core::claim_word(core::ClaimStatus::Active));
  KIV_TRY(connection.execute(kRelease, now, project_id, proposal.work_item_id, proposal.created_by_session));
  return ids;
}

// Runs the target check and the work action gate of a start without recording anything. It doesn't
// look at the proposal's status, open attempts or the write plan, so a start can still be refused
// after this has passed.
core::Status preflight_proposal(opening::StoreHandle& store, const std::string& project_id,
                                const MutationProposal& proposal, const ApplicationChecks& checks) {
  KIV_TRY_ASSIGN(MutationPatch request,
                 core::mutation::decode_bound_proposal(records::core_proposal(proposal)));
  KIV_TRY_ASSIGN(
      mutation::MutationTargetRow target,
      mutation::verify_proposal_target(store.connection, project_id, proposal.source_id,
                                       proposal.base_fingerprint, proposal.mutation_type, request));
  // There is no expected revision from the caller here, so the gate gets the project's current
  // one.
  KIV_TRY_ASSIGN(sources::ProjectRecord project, sources::find_project_by_id(store.connection, project_id));
  return mutation::pass_work_action_gate(mutation::ProposalChecks{checks.work_action_gate}, store.connection,
                                         project_id, project.project_revision, request, target.payload,
                                         proposal.created_by_session);
}

// Returns the recorded attempt, whose event id the caller must keep for finish_application or
// stop_application. The plan and the texts are checked before the transaction opens, so bad input
// never reaches it.
core::Result<ApplicationWrite<ApplyAttempt>> start_application(
    opening::StoreHandle& store, const std::string& project_id, uint64_t expected_revision,
    const std::string& proposal_id, const core::mutation::MutationWritePlan& plan, std::string_view actor,
    std::string_view reason, const ApplicationChecks& checks) {
  KIV_TRY(core::mutation::validate_write_plan(plan));
  KIV_TRY(check_actor_and_reason(actor, reason));
  events::NewEvent event = events::new_event("proposal.apply_started", "Started source mutation application");
  // The callback ignores the revision it is handed and passes on expected_revision, the same value
  // given to the transaction.
  KIV_TRY_ASSIGN(auto written, events::run_write_transaction(
                                   store, project_id, expected_revision, std::move(event),
                                   [&](sqlite::Connection& c, uint64_t, events::NewEvent& e) {
                                     return start_inner(c, project_id, expected_revision, proposal_id, plan,
                                                        actor, reason, checks, e);
                                   }));
  // The attempt is read back from the store after the transaction, so the caller gets it in its
  // recorded form and not as a copy of the arguments. Finding none is reported as a storage error,
  // since the start has just succeeded.
  KIV_TRY_ASSIGN(std::optional<ApplyAttempt> attempt,
                 mutation::latest_proposal_attempt(store.connection, project_id, proposal_id));
  if (!attempt) return core::fail(core::Error::storage("application receipt disappeared"));
  return ApplicationWrite<ApplyAttempt>{std::move(*attempt), std::move(written.event)};
}

// Call it after the source has been written and projected again. A refusal from the checks leaves
// the attempt open, so the caller can try again or call stop_application.
core::Result<ApplicationWrite<MutationProposal>> finish_application(
    opening::StoreHandle& store, const std::string& project_id, uint64_t expected_revision,
    const std::string& proposal_id, const std::string& attempt_event_id, std::string_view actor,
    std::string_view reason, const ApplicationChecks& checks) {
  KIV_TRY(check_actor_and_reason(actor, reason));
  // The type and summary are settled by the request, inside the transaction.
  events::NewEvent event = events::new_event("proposal.applied", "Verified source mutation and projection");
  KIV_TRY_ASSIGN(auto written, events::run_write_transaction(
                                   store, project_id, expected_revision, std::move(event),
                                   [&](sqlite::Connection& c, uint64_t, events::NewEvent& e) {
                                     return finish_inner(c, project_id, expected_revision, proposal_id,
                                                         attempt_event_id, actor, reason, checks, e);
                                   }));
  return ApplicationWrite<MutationProposal>{std::move(written.value), std::move(written.event)};
}

// The conflict flag sets both the event type and the final status: true gives
// proposal.apply_conflict and Conflict, false gives proposal.apply_failed and Failed.
core::Result<ApplicationWrite<MutationProposal>> stop_application(
    opening::StoreHandle& store, const std::string& project_id, uint64_t expected_revision,
    const std::string& proposal_id, const std::string& attempt_event_id, bool conflict,
    std::string_view actor, std::string_view reason) {
  KIV_TRY(check_actor_and_reason(actor, reason));
  // The type is final here, unlike in finish_application, because stop_inner builds its payload
  // from it without changing it.
  events::NewEvent event = events::new_event(conflict ? "proposal.apply_conflict" : "proposal.apply_failed",
                                             "Stopped source mutation application");
  KIV_TRY_ASSIGN(auto written, events::run_write_transaction(
                                   store, project_id, expected_revision, std::move(event),
                                   [&](sqlite::Connection& c, uint64_t, events::NewEvent& e) {
                                     return stop_inner(c, project_id, proposal_id, attempt_event_id, conflict,
                                                       actor, reason, e);
                                   }));
  return ApplicationWrite<MutationProposal>{std::move(written.value), std::move(written.event)};
}

core::Result<std::optional<ApplyAttempt>> pending_apply_for_source(opening::StoreHandle& store,
                                                                   const std::string& project_id,
                                                                   const std::string& source_id) {
  // Only the failure of this lookup matters; the record is dropped. An error about the source is
  // thus returned as such and not mistaken for a source with no open attempt.
  KIV_TRY(sources::find_active_source(store, project_id, source_id));
  return mutation::pending_apply_attempt(store.connection, project_id, source_id);
}

// Also returns attempts that are already resolved, unlike the check in load_pending_application;
// callers have to look at resolved_by. An empty optional means that no attempt was found.
core::Result<std::optional<ApplyAttempt>> latest_attempt_of_proposal(opening::StoreHandle& store,
                                                                     const std::string& project_id,
                                                                     const std::string& proposal_id) {
  // Called for its error alone, so a failed proposal lookup isn't reported as a proposal without
  // attempts.
  KIV_TRY(mutation::get_proposal(store.connection, project_id, proposal_id));
  return mutation::latest_proposal_attempt(store.connection, project_id, proposal_id);
}

}  // namespace kiv::store::mutation_apply
