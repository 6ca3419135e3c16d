/*
 * Creates, reviews and lists mutation proposals. Each change runs as a callback of
 * run_write_transaction, which is given the expected project revision and an event; the callback
 * writes the proposal row and fills in that event, so row and history describe the same step.
 * Checks of the input alone come before the transaction, while checks that depend on stored state
 * run inside it. Creation and the review actions that move a proposal towards application share
 * the target verification and the work-action gate. The reading functions use the store's
 * connection directly.
 */
#include "store/mutation/proposals.hpp"

#include <fmt/format.h>

#include "core/codec/record.hpp"
#include "core/event_payload/payloads.hpp"
#include "core/mutation/bound_proposal.hpp"
#include "core/mutation/request.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "store/events/write_transaction.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::store::mutation {
namespace {

// This limit and the next are repeated as numbers in the error text of review_proposal, so change
// them together.
constexpr size_t kMaxActorBytes = 256;
constexpr size_t kMaxReasonBytes = 16384;
// The first value outside SQLite's signed 64-bit integers, whose largest is 2^63-1.
constexpr uint64_t kMaxSqliteInteger = uint64_t{1} << 63;

// The encoding is checked first so that malformed text becomes an error result and never reaches
// the patch column.
core::Result<std::string> compact_text(const core::Json& value) {
  if (!core::json::texts_are_utf8(value))
    return core::fail(core::Error::json("JSON text is not valid UTF-8"));
  return core::json::compact(value);
}

// Works in a fixed order: duplicate request, target, gate, work item and session, row, event. Each
// step uses results of earlier ones, and the insert comes after the checks, so a refused draft has
// written no row.
core::Result<MutationProposal> insert_proposal(sqlite::Connection& connection, const std::string& project_id,
                                               const std::string& proposal_id, uint64_t expected_revision,
                                               const ProposalDraft& draft, const core::Json& patch_json,
                                               const ProposalChecks& checks, events::NewEvent& event) {
  // Checked inside the write so two creations for one host request cannot both pass.
  if (draft.patch.host_edit) {
    // The lookup ignores the status, so a rejected proposal still holds its request key. Another
    // project may use the same key.
    KIV_TRY_ASSIGN(int64_t taken,
                   connection.query_value<int64_t>(
                       "SELECT EXISTS(SELECT 1 FROM mutation_proposals WHERE project_id=?1 AND "
                       "json_extract(patch_json,'$.host_edit.request_key')=?2)",
                       project_id, draft.patch.host_edit->request_key));
    if (taken != 0) {
      return core::fail(
          core::Error::source_conflict("host request already has a proposal; inspect its retained result"));
    }
  }
  KIV_TRY_ASSIGN(MutationTargetRow target,
                 verify_proposal_target(connection, project_id, draft.source_id, draft.base_fingerprint,
                                        draft.mutation_type, draft.patch));
  // Needs the payload just loaded, so the gate judges the target as it is now and not as the draft
  // describes it.
  KIV_TRY(pass_work_action_gate(checks, connection, project_id, expected_revision, draft.patch,
                                target.payload, draft.created_by_session));
  KIV_TRY_ASSIGN(std::optional<std::string> work_item, check_evidence_target(draft.patch, target.payload));
  // Settles the work item between target and session. The row, the returned proposal and the event
  // all take this result, not the target's own value.
  KIV_TRY_ASSIGN(ProposalBinding binding, load_proposal_session(connection, project_id, std::move(work_item),
                                                                draft.created_by_session));
  KIV_TRY_ASSIGN(std::string patch_text, compact_text(patch_json));
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  // The quoted braces are filled with the draft status word when the text is built, so the status
  // has no parameter: ?8 is the patch, ?9 the session and ?10 the creation time. The literal 1 is
  // the first revision.
  static const std::string kInsert = fmt::format(
      "INSERT INTO "
      "mutation_proposals(id,project_id,work_item_id,source_id,base_fingerprint,expected_revision,"
      "mutation_type,patch_json,status,created_by_session,revision,created_at) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,'{}',?9,1,?10)",
      core::codec::enum_name(core::mutation::ProposalStatus::Draft));
  KIV_TRY(connection.execute(kInsert, proposal_id, project_id, binding.work_item_id, draft.source_id,
                             draft.base_fingerprint, expected_revision, draft.mutation_type, patch_text,
                             draft.created_by_session, now));

  // Built from the inserted values instead of reading the row back. Status and revision repeat
  // what the INSERT wrote and must change with it.
  MutationProposal proposal{.id = proposal_id,
                            .project_id = project_id,
                            .work_item_id = binding.work_item_id,
                            .source_id = draft.source_id,
                            .base_fingerprint = draft.base_fingerprint,
                            .expected_revision = expected_revision,
                            .mutation_type = draft.mutation_type,
                            .patch = patch_json,
                            .status = ProposalStatus::Draft,
                            .created_by_session = draft.created_by_session,
                            .revision = 1};
  event.work_item_id = binding.work_item_id;
  event.session_id = binding.session_id;
  // Creation has no earlier status, actor or reason, so all three are passed as none.
  KIV_TRY_ASSIGN(core::event_payload::ProposalTransition created,
                 proposal_event_payload(proposal, "create", std::nullopt, ProposalStatus::Draft, std::nullopt,
                                        std::nullopt));
  KIV_TRY_ASSIGN(event.payload, core::event_payload::typed_payload(event.event_type, created));
  return proposal;
}

// These actions move a proposal towards application, so the source and target must still match.
// Reject, Conflict and Fail skip that check, which allows a proposal to be closed after its source
// has gone stale or changed.
bool reverifies(ProposalAction action) {
  return action == ProposalAction::Submit || action == ProposalAction::Approve ||
         action == ProposalAction::RequireManualApply;
}

core::Result<MutationProposal> review_proposal_inner(sqlite::Connection& connection,
                                                     const std::string& project_id,
                                                     const std::string& proposal_id,
                                                     uint64_t expected_revision, ProposalAction action,
                                                     const std::string& actor, const std::string& reason,
                                                     const ProposalChecks& checks, events::NewEvent& event) {
  KIV_TRY_ASSIGN(MutationProposal proposal, get_proposal(connection, project_id, proposal_id));
  // Every attempt of this proposal counts, not only the newest on its source:
  // an older unfinished one hidden behind a newer attempt still needs recovery.
  KIV_TRY_ASSIGN(bool unfinished, has_unresolved_attempt(connection, project_id, proposal_id));
  if (unfinished) {
    return core::fail(core::Error::invalid_transition(
        "proposal has an unfinished application; inspect and recover it before review"));
  }
  // Kept apart because the status is overwritten below, while both the UPDATE condition and the
  // event still need the old one.
  const ProposalStatus from = proposal.status;
  // Refuses an action that is not allowed from the current status, before any verification work is
  // done.
  KIV_TRY_ASSIGN(ProposalStatus to, core::mutation::proposal_transition(action, from));
  if (reverifies(action)) {
    // The stored patch is decoded again, so verification runs on what was saved at creation and
    // not on anything the reviewer supplies.
    KIV_TRY_ASSIGN(core::mutation::MutationPatch request,
                   core::mutation::decode_bound_proposal(records::core_proposal(proposal)));
    KIV_TRY_ASSIGN(MutationTargetRow target,
                   verify_proposal_target(connection, project_id, proposal.source_id,
                                          proposal.base_fingerprint, proposal.mutation_type, request));
    // The gate gets the project revision expected by this review, not the one stored when the
    // proposal was created.
    KIV_TRY(pass_work_action_gate(checks, connection, project_id, expected_revision, request, target.payload,
                                  proposal.created_by_session));
  }
  // The revision is bound as a SQLite integer in the UPDATE, so a value that does not fit is
  // refused first.
  if (proposal.revision >= kMaxSqliteInteger)
    return core::fail(core::Error::invalid_input("revision exceeds SQLite integer range"));
  // Status and revision in the condition make this a compare-and-set. For a proposal read at
  // revision 3, the row is changed only if it is still at 3 in the same status, and then moves to
  // 4.
  KIV_TRY_ASSIGN(int64_t changed,
                 connection.execute("UPDATE mutation_proposals SET status=?1,revision=revision+1 "
                                    "WHERE project_id=?2 AND id=?3 AND status=?4 AND revision=?5",
                                    proposal_status_name(to), project_id, proposal_id,
                                    proposal_status_name(from), proposal.revision));
  // Zero rows means that the proposal was no longer in the state read above, so the review
  // decision rested on old data.
  if (changed != 1) {
    return core::fail(
        core::Error::mutation_conflict(fmt::format("proposal {} changed during review", proposal_id)));
  }
  // Repeats the UPDATE on the copy in memory. It has to happen before the payload is built, so
  // that the event carries the new revision.
  proposal.status = to;
  proposal.revision += 1;
  event.work_item_id = proposal.work_item_id;
  // The event keeps the branch of the creating session, but its session id is cleared just below:
  // the review is credited to the actor, not to that session.
  KIV_TRY_ASSIGN(event.branch_id, load_bound_session(connection, project_id, proposal));
  event.session_id.reset();
  // Takes both statuses explicitly, since the proposal itself holds only the new one by now.
  KIV_TRY_ASSIGN(core::event_payload::ProposalTransition reviewed,
                 proposal_event_payload(proposal, proposal_action_name(action), from, to, actor, reason));
  KIV_TRY_ASSIGN(event.payload, core::event_payload::typed_payload(event.event_type, reviewed));
  return proposal;
}

// The column list is made once and shared by the two SELECT statements below; read_all and
// read_first expect this same row layout.
static const std::string& proposal_select() {
  static const std::string columns = records::proposal_row().select_list();
  return columns;
}

}  // namespace

// When a gate is set, it decides on every request passed here, with or without a work action. When
// none is set, plain edits pass and work actions are refused, so forgetting to supply the gate
// cannot let a work action through unchecked.
core::Status pass_work_action_gate(const ProposalChecks& checks, sqlite::Connection& connection,
                                   const std::string& project_id, uint64_t evaluation_revision,
                                   const core::mutation::MutationPatch& request,
                                   const core::Json& target_payload,
                                   const std::optional<std::string>& created_by_session) {
  if (checks.work_action_gate) {
    return checks.work_action_gate(connection, project_id, evaluation_revision, request, target_payload,
                                   created_by_session);
  }
  if (!request.work_action) return {};
  return core::fail(core::Error::unsupported_op("work-action proposals need the work-action gate"));
}

// Gives the whole draft as one JSON value, which create_proposal screens for secrets. A draft
// member left out here would escape that screening. A missing session is written as null.
core::Result<core::Json> serialize_proposal_draft(const ProposalDraft& draft) {
  core::Json value = core::Json::object();
  value["source_id"] = draft.source_id;
  value["base_fingerprint"] = draft.base_fingerprint;
  value["mutation_type"] = draft.mutation_type;
  value["patch"] = core::codec::to_json(draft.patch);
  value["created_by_session"] =
      draft.created_by_session ? core::Json(*draft.created_by_session) : core::Json(nullptr);
  if (!core::json::texts_are_utf8(value))
    return core::fail(core::Error::json("JSON text is not valid UTF-8"));
  return value;
}

// These words go into the "action" member of review events, so changing one changes what is stored
// in the event log.
std::string_view proposal_action_name(ProposalAction action) {
  switch (action) {
    case ProposalAction::Submit:
      return "submit";
    case ProposalAction::Approve:
      return "approve";
    case ProposalAction::Reject:
      return "reject";
    case ProposalAction::Conflict:
      return "conflict";
    case ProposalAction::Fail:
      return "fail";
    case ProposalAction::RequireManualApply:
      return "require_manual_apply";
  }
  // Only a value outside the listed actions gets here.
  return "submit";
}

// The event names the outcome and not the action, so the words differ: Submit gives
// "proposal.ready" and RequireManualApply gives "proposal.required".
std::string_view proposal_action_event_type(ProposalAction action) {
  switch (action) {
    case ProposalAction::Submit:
      return "proposal.ready";
    case ProposalAction::Approve:
      return "proposal.approved";
    case ProposalAction::Reject:
      return "proposal.rejected";
    case ProposalAction::Conflict:
      return "proposal.conflict";
    case ProposalAction::Fail:
      return "proposal.failed";
    case ProposalAction::RequireManualApply:
      return "proposal.required";
  }
  return "proposal.ready";
}

// The draft is screened and validated before the transaction starts. The expected revision has two
// uses: it is passed to the transaction and stored in the proposal as the project revision it was
// planned against.
core::Result<ProposalWrite<MutationProposal>> create_proposal(opening::StoreHandle& store,
                                                              const std::string& project_id,
                                                              uint64_t expected_revision,
                                                              const ProposalDraft& draft,
                                                              const ProposalChecks& checks) {
  // Screening comes first, so a draft holding a secret value is refused before the later checks or
  // the database see it.
  KIV_TRY_ASSIGN(core::Json screened, serialize_proposal_draft(draft));
  KIV_TRY(core::secrets::reject_secret_value(screened));
  KIV_TRY(core::mutation::validate_request(draft.patch));
  // The type is stored in its own column beside the patch. verify_proposal_target compares the two
  // again later, so they have to agree from the start.
  if (core::mutation::operation_name(draft.patch) != draft.mutation_type) {
    return core::fail(
        core::Error::invalid_input("mutation type disagrees with its validated proposal envelope"));
  }
  const std::string proposal_id = core::ulid::generate_now();
  const core::Json patch_json = core::codec::to_json(draft.patch);
  events::NewEvent event = events::new_event("proposal.created", "Created source mutation proposal");
  // The event starts with only its type and summary; insert_proposal adds the work item, session
  // and payload through the reference `e`.
  KIV_TRY_ASSIGN(auto written, events::run_write_transaction(
                                   store, project_id, expected_revision, std::move(event),
                                   [&](sqlite::Connection& c, uint64_t, events::NewEvent& e) {
                                     return insert_proposal(c, project_id, proposal_id, expected_revision,
                                                            draft, patch_json, checks, e);
                                   }));
  return ProposalWrite<MutationProposal>{std::move(written.value), std::move(written.event)};
}

core::Result<ProposalWrite<MutationProposal>> review_proposal(
    opening::StoreHandle& store, const std::string& project_id, const std::string& proposal_id,
    uint64_t expected_revision, ProposalAction action, std::string_view actor, std::string_view reason,
    const ProposalChecks& checks) {
  // Trimmed before measuring, so an actor made only of spaces counts as empty. The trimmed texts
  // are also the ones recorded in the event.
  const std::string trimmed_actor(core::text::trim(actor));
  const std::string trimmed_reason(core::text::trim(reason));
  // The sizes are bytes: 128 characters of two bytes each fill the actor limit of 256, and one
  // more byte is refused.
  if (trimmed_actor.empty() || trimmed_actor.size() > kMaxActorBytes || trimmed_reason.empty() ||
      trimmed_reason.size() > kMaxReasonBytes) {
    return core::fail(core::Error::invalid_input(
        "proposal review requires an actor of 1..256 bytes and reason of 1..16384 bytes"));
  }
  events::NewEvent event =
      events::new_event(std::string(proposal_action_event_type(action)), "Reviewed source mutation proposal");
  KIV_TRY_ASSIGN(auto written,
                 events::run_write_transaction(store, project_id, expected_revision, std::move(event),
                                               [&](sqlite::Connection& c, uint64_t, events::NewEvent& e) {
                                                 return review_proposal_inner(
                                                     c, project_id, proposal_id, expected_revision, action,
                                                     trimmed_actor, trimmed_reason, checks, e);
                                               }));
  return ProposalWrite<MutationProposal>{std::move(written.value), std::move(written.event)};
}

core::Result<MutationProposal> load_proposal(opening::StoreHandle& store, const std::string& project_id,
                                             const std::string& proposal_id) {
  return get_proposal(store.connection, project_id, proposal_id);
}

// Sorted by the proposal's own revision, which grows with each review, so often reviewed proposals
// come first whatever their age. Equal revisions are ordered by descending id; ULIDs start with
// their creation time, so the newer one leads.
core::Result<std::vector<MutationProposal>> list_proposals(opening::StoreHandle& store,
                                                           const std::string& project_id,
                                                           std::optional<ProposalStatus> status,
                                                           uint64_t limit) {
  if (limit < 1 || limit > 100)
    return core::fail(core::Error::invalid_input("proposal limit must be 1..100"));
  // Run first so that a failed project lookup is reported as such and not hidden behind an empty
  // list.
  KIV_TRY(sources::find_project_by_id(store.connection, project_id));
  static const std::string kSelect = fmt::format(
      "SELECT {} FROM mutation_proposals WHERE project_id=?1 AND (?2 IS NULL OR status=?2) "
      "ORDER BY revision DESC,id DESC LIMIT ?3",
      proposal_select());
  // Left unset, it is bound as NULL and turns the status filter off in the query.
  std::optional<std::string> status_name;
  if (status) status_name = std::string(proposal_status_name(*status));
  KIV_TRY_ASSIGN(sqlite::Statement rows, store.connection.query(kSelect, project_id, status_name, limit));
  return records::proposal_row().read_all(rows);
}

// Uses the same JSON path as the duplicate check in insert_proposal; if the two differed, a
// creation could be refused for a proposal that this lookup does not find. No match is an empty
// result, not an error.
core::Result<std::optional<MutationProposal>> find_proposal_by_request_key(opening::StoreHandle& store,
                                                                           const std::string& project_id,
                                                                           const std::string& request_key) {
  KIV_TRY(sources::find_project_by_id(store.connection, project_id));
  static const std::string kSelect = fmt::format(
      "SELECT {} FROM mutation_proposals WHERE project_id=?1 AND "
      "json_extract(patch_json,'$.host_edit.request_key')=?2",
      proposal_select());
  KIV_TRY_ASSIGN(sqlite::Statement rows, store.connection.query(kSelect, project_id, request_key));
  return records::proposal_row().read_first(rows);
}

core::Result<MutationTargetRow> resolve_target(opening::StoreHandle& store, const std::string& project_id,
                                               core::EntityKind kind, const std::string& reference) {
  return resolve_mutation_target(store.connection, project_id, kind, reference);
}

// Optional members are written as null, so the set of keys is the same for each proposal. The
// patch is embedded as JSON, not as quoted text.
core::Json proposal_to_json(const MutationProposal& proposal) {
  auto optional_text = [](const std::optional<std::string>& t) {
    return t ? core::Json(*t) : core::Json(nullptr);
  };
  core::Json value = core::Json::object();
  value["id"] = proposal.id;
  value["project_id"] = proposal.project_id;
  value["work_item_id"] = optional_text(proposal.work_item_id);
  value["source_id"] = proposal.source_id;
  value["base_fingerprint"] = proposal.base_fingerprint;
  value["expected_revision"] = proposal.expected_revision;
  value["mutation_type"] = proposal.mutation_type;
  value["patch"] = proposal.patch;
  value["status"] = std::string(proposal_status_name(proposal.status));
  value["created_by_session"] = optional_text(proposal.created_by_session);
  value["revision"] = proposal.revision;
  return value;
}

}  // namespace kiv::store::mutation
