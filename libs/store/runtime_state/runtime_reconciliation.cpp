/*
 * Applies one explicit repair to one object of a project, in one write transaction that also
 * records the event describing it. The entry point at the end trims the reason, picks the event
 * type and hands run_write_transaction a callback that dispatches on the repair's kind. The chosen
 * function reads the object again and refuses the repair if the condition it cures no longer
 * holds. It then changes the row where there is one to change, and fills in the event's references
 * and payload. A returned error is the only way a repair function reports refusal, and the event
 * is filled in last.
 */
#include "store/runtime_state/runtime_reconciliation.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "core/claim_record.hpp"
#include "core/event_payload/payloads.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "store/claims/claims.hpp"
#include "store/events/write_transaction.hpp"
#include "store/sessions/session_payload_values.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::store::runtime_state {

namespace {

using core::claim_word;
using OptText = std::optional<std::string>;
using OptInt = std::optional<int64_t>;

// What the repaired object names, and what of it still exists.
struct Binding {
  // The ids as the repaired object itself holds them; they may name rows that no longer exist.
  OptText object_work;
  OptText object_branch;
  OptText session;  // the session row's id, when it exists
  // Null both when the session names no work item and when the session row is missing, so
  // `session` must be tested before this is compared.
  OptText session_work;
  OptText session_branch;
  OptText work;    // the work item row's id, when it exists
  OptText branch;  // the branch row's id, when it exists
};
// The expressions rely on the table aliases claim, session, work and branch, so a query that uses
// this layout must define all four.
KIV_ROW_LAYOUT(Binding, claim_binding_row, column<&R::object_work>("claim.work_item_id"),
               column<&R::object_branch>("claim.branch_id"), column<&R::session>("session.id"),
               column<&R::session_work>("session.work_item_id"),
               column<&R::session_branch>("session.branch_id"), column<&R::work>("work.id"),
               column<&R::branch>("branch.id"));
KIV_ROW_LAYOUT(Binding, attempt_binding_row, column<&R::object_work>("started.work_item_id"),
               column<&R::object_branch>("started.branch_id"), column<&R::session>("session.id"),
               column<&R::session_work>("session.work_item_id"),
               column<&R::session_branch>("session.branch_id"), column<&R::work>("work.id"),
               column<&R::branch>("branch.id"));

// The claim a repair expires, with what it names.
struct ClaimToExpire {
  std::string status;
  // Null means the claim has no deadline, and expire_claim refuses such a claim.
  OptInt expires_at;
  OptInt released_at;
  // Taken from the claim and not from the joined session, so the payload can name the session even
  // when its row is gone.
  std::string session_id;
  Binding binding;
};
KIV_ROW_LAYOUT(ClaimToExpire, claim_to_expire_row, column<&R::status>("claim.status"),
               column<&R::expires_at>("claim.expires_at"), column<&R::released_at>("claim.released_at"),
               column<&R::session_id>("claim.session_id"), nested<&R::binding, &claim_binding_row>());

// The session a repair interrupts, with what it names.
struct SessionToInterrupt {
  // There is no nested Binding here, because the session is itself the repaired object;
  // interrupt_session builds one from these fields.
  std::string status;
  OptText last_checkpoint;
  OptText object_work;
  OptText object_branch;
  OptText work;
  OptText branch;
};
KIV_ROW_LAYOUT(SessionToInterrupt, session_to_interrupt_row, column<&R::status>("session.status"),
               column<&R::last_checkpoint>("session.last_checkpoint_id"),
               column<&R::object_work>("session.work_item_id"),
               column<&R::object_branch>("session.branch_id"), column<&R::work>("work.id"),
               column<&R::branch>("branch.id"));

// A session's active claim.
struct SessionClaim {
  std::string id;
  OptInt expires_at;
};
KIV_ROW_LAYOUT(SessionClaim, session_claim_row, column<&R::id>(), column<&R::expires_at>());

// The checkpoint save attempt a repair abandons, with what it names.
struct AttemptToAbandon {
  OptText named_session;
  Binding binding;
};
KIV_ROW_LAYOUT(AttemptToAbandon, attempt_to_abandon_row, column<&R::named_session>("started.session_id"),
               nested<&R::binding, &attempt_binding_row>());

// Whether a checkpoint save attempt already has its completion or abandonment receipt.
struct AttemptClosed {
  int64_t created;
  int64_t abandoned;
};
// The select list is a whole query without a FROM clause. Both subqueries share ?1 for the project
// and ?2 for the attempt id, and each EXISTS gives 0 or 1.
KIV_ROW_LAYOUT(
    AttemptClosed, attempt_closed_row,
    column<&R::created>("EXISTS (SELECT 1 FROM events WHERE project_id=?1 AND "
                        "event_type='checkpoint.created' AND json_extract(payload_json,'$.attempt_id')=?2)"),
    column<&R::abandoned>("\nEXISTS (SELECT 1 FROM events WHERE project_id=?1 AND "
                          "event_type='checkpoint.abandoned' AND "
                          "json_extract(payload_json,'$.attempt_id')=?2)"));

// The event names the session alone while the object agrees with it and what
// it names still exists (the binding check then fills in the session's work
// and branch); otherwise it names only what still exists.
void bind(events::NewEvent& event, const Binding& b) {
  // An object that names no work item passes; one that names a work item whose row is gone does
  // not. The branch test works the same way.
  const bool work_ok = !b.object_work || b.work;
  const bool branch_ok = !b.object_branch || b.branch;
  // Two nulls compare equal here, while null and an id differ. A claim on W1 and B1 whose session
  // also holds W1 and B1 gets an event with the session alone. If the session has since moved to
  // W2, the event names W1 and B1 and leaves the session out.
  if (b.session && b.object_work == b.session_work && b.object_branch == b.session_branch && work_ok &&
      branch_ok) {
    event.session_id = b.session;
    return;
  }
  if (b.object_work && b.work) event.work_item_id = b.object_work;
  if (b.object_branch && b.branch) event.branch_id = b.object_branch;
}

// Moves one active claim past its deadline to expired. The status is checked twice: on the row as
// read, which gives a precise error, and again in the UPDATE.
core::Status expire_claim(sqlite::Connection& c, const std::string& p, const std::string& id,
                          const std::string& reason, const core::Clock& clock, events::NewEvent& e) {
  // LEFT JOINs keep the claim readable when its session, work item or branch is gone. Inner joins
  // would turn such a claim into "not found" and leave it beyond repair.
  static const std::string kSelect = fmt::format(
      "SELECT {} FROM claims claim\n"
      "LEFT JOIN sessions session ON session.project_id=claim.project_id AND "
      "session.id=claim.session_id\n"
      "LEFT JOIN work_items work ON work.project_id=claim.project_id AND "
      "work.id=claim.work_item_id\n"
      "LEFT JOIN branches branch ON branch.project_id=claim.project_id AND "
      "branch.id=claim.branch_id\n"
      "WHERE claim.project_id=?1 AND claim.id=?2",
      claim_to_expire_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row, c.query(kSelect, p, id));
  KIV_TRY_ASSIGN(std::optional<ClaimToExpire> claim, claim_to_expire_row().read_first(row));
  if (!claim) return core::fail(core::Error::not_found("claim " + id));
  // The clock is read once, so the check, the UPDATE's bound and the payload's reconciled_at agree
  // on one instant.
  KIV_TRY_ASSIGN(int64_t now, clock());
  // The deadline itself counts as expired: with expires_at 1000, a now of 1000 passes and 999 is
  // refused. A status that does not decode to Active is refused too.
  if (core::codec::enum_from_name<core::ClaimStatus>(claim->status) != core::ClaimStatus::Active ||
      claim->released_at || !claim->expires_at || *claim->expires_at > now)
    return core::fail(core::Error::invalid_transition("claim " + id + " is not an expired active claim"));
  // The WHERE clause repeats the conditions checked above, so a row that no longer meets them is
  // left alone and the count of 0 becomes a conflict. released_at stays null, which keeps an
  // expired claim distinct from a released one.
  static const std::string kExpire = fmt::format(
      "UPDATE claims SET status='{}',released_at=NULL,revision=revision+1 WHERE project_id=?1 AND id=?2 AND "
      "status='{}' AND released_at IS NULL AND expires_at IS NOT NULL AND expires_at<=?3",
      claim_word(core::ClaimStatus::Expired), claim_word(core::ClaimStatus::Active));
  KIV_TRY_ASSIGN(int64_t changed, c.execute(kExpire, p, id, now));
  if (changed != 1)
    return core::fail(core::Error::mutation_conflict("claim " + id + " changed during reconciliation"));
  bind(e, claim->binding);
  // expired_at is the claim's own deadline and reconciled_at the time of this repair, so a claim
  // due at 1000 and repaired at 1500 records both. Reading expires_at through the pointer relies
  // on the check above having refused null.
  KIV_TRY_ASSIGN(e.payload,
                 core::event_payload::typed_payload(
                     e.event_type, core::event_payload::ClaimEnded{.claim_id = id,
                                                                   .session_id = claim->session_id,
                                                                   .expired_at = *claim->expires_at,
                                                                   .reconciled_at = now,
                                                                   .reason = reason}));
  return {};
}

// Ends an active session together with its active claims. `new_revision` is the revision the write
// transaction passes to its callback, and it becomes the session's end_project_revision.
core::Status interrupt_session(sqlite::Connection& c, const std::string& p, const std::string& id,
                               uint64_t new_revision, const std::string& reason, const core::Clock& clock,
                               events::NewEvent& e) {
  static const std::string kSelect = fmt::format(
      "SELECT {} FROM sessions session\n"
      "LEFT JOIN work_items work ON work.project_id=session.project_id AND "
      "work.id=session.work_item_id\n"
      "LEFT JOIN branches branch ON branch.project_id=session.project_id AND "
      "branch.id=session.branch_id\n"
      "WHERE session.project_id=?1 AND session.id=?2",
      session_to_interrupt_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row, c.query(kSelect, p, id));
  KIV_TRY_ASSIGN(std::optional<SessionToInterrupt> session, session_to_interrupt_row().read_first(row));
  if (!session) return core::fail(core::Error::not_found("session " + id));
  const OptText& last_checkpoint = session->last_checkpoint;
  // The session side copies the object side, so bind's comparisons always agree and only the
  // existence of the work item and branch decides. If the work item is gone, the event names at
  // most the branch, and the session appears in the payload alone.
  Binding b{.object_work = session->object_work,
            .object_branch = session->object_branch,
            .session = id,
            .session_work = session->object_work,
            .session_branch = session->object_branch,
            .work = session->work,
            .branch = session->branch};
  if (!sessions::session_is_active(session->status))
    return core::fail(core::Error::invalid_transition("session " + id + " is " + session->status));
  KIV_TRY_ASSIGN(int64_t now, clock());
  // These two lists exist only for the event payload; the claims themselves are changed by
  // close_session_claims.
  std::vector<std::string> expired;
  std::vector<std::string> released;
  {
    // The ids must be collected before the claims are closed, since the query finds them by their
    // active status. ORDER BY gives the payload lists a stable order, and the block ends the
    // statement's lifetime before the writes begin.
    static const std::string kClaims =
        fmt::format("SELECT {} FROM claims WHERE project_id=?1 AND session_id=?2 AND status='{}' ORDER BY id",
                    session_claim_row().select_list(), claim_word(core::ClaimStatus::Active));
    KIV_TRY_ASSIGN(sqlite::Statement claims, c.query(kClaims, p, id));
    KIV_TRY_ASSIGN(std::vector<SessionClaim> active, session_claim_row().read_all(claims));
    // With now at 1000, a claim due at 1000 goes to expired, while one due at 1001 or without a
    // deadline goes to released.
    for (SessionClaim& claim : active)
      (claim.expires_at && *claim.expires_at <= now ? expired : released).push_back(std::move(claim.id));
  }
  // Receives the same `now` that split the claims above; a second clock reading could put a claim
  // on the other side of its deadline from the list that reports it.
  KIV_TRY(claims::close_session_claims(c, p, id, now));
  // A failure from here on comes after the claims were closed, and nothing in this function
  // reopens them; undoing that is left to the surrounding transaction.
  KIV_TRY_ASSIGN(int64_t revision, events::revision_to_sql(new_revision));
  static const std::string kInterrupt = fmt::format(
      "UPDATE sessions SET status='{}',ended_at=?3,end_project_revision=?4,revision=revision+1 WHERE "
      "project_id=?1 AND id=?2 AND status='{}'",
      sessions::session_word(sessions::SessionStatus::Interrupted),
      sessions::session_word(sessions::SessionStatus::Active));
  // The status in the WHERE clause makes this succeed only for a session that is still active; any
  // count but 1 is reported as a conflict.
  KIV_TRY_ASSIGN(int64_t changed, c.execute(kInterrupt, p, id, now, revision));
  if (changed != 1)
    return core::fail(core::Error::mutation_conflict("session " + id + " changed during reconciliation"));
  bind(e, b);
  KIV_TRY_ASSIGN(e.payload, core::event_payload::typed_payload(e.event_type,
                                                               core::event_payload::SessionInterrupted{
                                                                   .session_id = id,
                                                                   .status = "interrupted",
                                                                   .released_claim_ids = std::move(released),
                                                                   .expired_claim_ids = std::move(expired),
                                                                   .reconciled_at = now,
                                                                   .reason = reason,
                                                                   .last_checkpoint_id = last_checkpoint}));
  return {};
}

// Changes no table: the event is the whole repair. Its payload carries the attempt_id that the
// closed check below searches for, so abandoning the same attempt again is refused.
core::Status abandon_checkpoint(sqlite::Connection& c, const std::string& p, const std::string& id,
                                const std::string& reason, events::NewEvent& e) {
  // The event_type condition makes the id of any other kind of event come back as not found.
  static const std::string kSelect = fmt::format(
      "SELECT {} FROM events started\n"
      "LEFT JOIN sessions session ON session.project_id=started.project_id AND "
      "session.id=started.session_id\n"
      "LEFT JOIN work_items work ON work.project_id=started.project_id AND "
      "work.id=started.work_item_id\n"
      "LEFT JOIN branches branch ON branch.project_id=started.project_id AND "
      "branch.id=started.branch_id\n"
      "WHERE started.project_id=?1 AND started.id=?2 AND started.event_type='checkpoint.started'",
      attempt_to_abandon_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row, c.query(kSelect, p, id));
  KIV_TRY_ASSIGN(std::optional<AttemptToAbandon> attempt, attempt_to_abandon_row().read_first(row));
  if (!attempt) return core::fail(core::Error::not_found("checkpoint save attempt " + id));
  const Binding& b = attempt->binding;
  static const std::string kClosed = fmt::format("SELECT {}", attempt_closed_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement closed, c.query(kClosed, p, id));
  // A SELECT without FROM yields exactly one row, so one step is enough and there is no empty case
  // to handle.
  KIV_TRY(closed.step());
  KIV_TRY_ASSIGN(AttemptClosed ends, attempt_closed_row().read(closed));
  const int64_t created = ends.created;
  const int64_t abandoned = ends.abandoned;
  // Completion takes precedence in the message if both receipts exist.
  if (created || abandoned)
    return core::fail(core::Error::invalid_transition("checkpoint attempt " + id + " is already " +
                                                      (created ? "completed" : "abandoned")));
  bind(e, b);
  KIV_TRY_ASSIGN(e.payload,
                 core::event_payload::typed_payload(e.event_type, core::event_payload::CheckpointAbandoned{
                                                                      .attempt_id = id, .reason = reason}));
  return {};
}

// Takes the project's current branch pointer away and leaves the branch row untouched. It does not
// use bind, since the branch is the only thing the event can name.
core::Status clear_invalid_branch(sqlite::Connection& c, const std::string& p, const std::string& id,
                                  uint64_t expected_revision, const std::string& reason,
                                  events::NewEvent& e) {
  KIV_TRY_ASSIGN(OptText current,
                 c.query_value<OptText>("SELECT current_branch_id FROM projects WHERE id=?1", p));
  // A project with no current branch is refused here as well, because an empty optional differs
  // from every id.
  if (current != id)
    return core::fail(
        core::Error::invalid_transition("branch " + id + " is not the project's current branch"));
  // Judged against the revision the caller expected, not the one this write creates; with the new
  // one, a branch forked from that very revision would no longer count as coming from the future.
  KIV_TRY_ASSIGN(bool unusable, check_current_branch(c, p, id, expected_revision));
  if (!unusable)
    return core::fail(core::Error::invalid_transition("current branch " + id + " is still valid"));
  // Clears the pointer only while it still holds this id, so a different current branch is never
  // wiped.
  KIV_TRY_ASSIGN(int64_t changed, c.execute("UPDATE projects SET current_branch_id=NULL WHERE id=?1 AND "
                                            "current_branch_id=?2",
                                            p, id));
  if (changed != 1)
    return core::fail(
        core::Error::mutation_conflict("current branch " + id + " changed during reconciliation"));
  // A missing row is one of the reasons a branch is unusable, so the event refers to the branch
  // only if it exists. The payload carries the id in both cases.
  KIV_TRY_ASSIGN(int64_t exists, c.query_value<int64_t>(
                                     "SELECT count(*) FROM branches WHERE project_id=?1 AND id=?2", p, id));
  if (exists) e.branch_id = id;
  KIV_TRY_ASSIGN(e.payload,
                 core::event_payload::typed_payload(e.event_type, core::event_payload::BranchCurrentCleared{
                                                                      .branch_id = id, .reason = reason}));
  return {};
}

// The type must fit the payload struct that the matching repair function builds, as both go to
// typed_payload together. A new kind without its own case would fall through to the branch event
// here and to clear_invalid_branch in the dispatch below.
std::string event_type_of(RepairKind kind) {
  switch (kind) {
    case RepairKind::ExpireClaim:
      return "claim.expired";
    case RepairKind::InterruptSession:
      return "session.interrupted";
    case RepairKind::AbandonCheckpoint:
      return "checkpoint.abandoned";
    case RepairKind::ClearInvalidBranch:
      break;
  }
  return "branch.current_cleared";
}

}  // namespace

// Returns the repair, the recorded event and the project revision that event carries.
core::Result<ReconciliationResult> apply_runtime_reconciliation(
    opening::StoreHandle& store, const std::string& project_id, uint64_t expected_revision,
    const RuntimeRepair& repair, std::string_view reason, const core::Clock& clock) {
  // The trimmed text is what gets recorded: "  stale  " is stored as "stale", and a reason of
  // blanks alone is refused before any transaction starts.
  const std::string trimmed(core::text::trim(reason));
  if (trimmed.empty())
    return core::fail(core::Error::invalid_input("reconciliation reason must not be empty"));
  events::NewEvent event =
      events::new_event(event_type_of(repair.kind), "Applied explicit runtime reconciliation");
  // The callback captures by reference and completes the event through `e`; references and payload
  // are still unset when the event is handed over.
  KIV_TRY_ASSIGN(auto written,
                 events::run_write_transaction(
                     store, project_id, expected_revision, std::move(event),
                     [&](sqlite::Connection& c, uint64_t revision, events::NewEvent& e) -> core::Status {
                       switch (repair.kind) {
                         case RepairKind::ExpireClaim:
                           return expire_claim(c, project_id, repair.id, trimmed, clock, e);
                         case RepairKind::InterruptSession:
                           // The one repair that needs the new revision, because it stores it in
                           // the session row.
                           return interrupt_session(c, project_id, repair.id, revision, trimmed, clock, e);
                         case RepairKind::AbandonCheckpoint:
                           return abandon_checkpoint(c, project_id, repair.id, trimmed, e);
                         case RepairKind::ClearInvalidBranch:
                           break;
                       }
                       return clear_invalid_branch(c, project_id, repair.id, expected_revision, trimmed, e);
                     }));
  // Copied out before the event is moved: a braced list is evaluated left to right, so reading it
  // in the third place would read a moved-from event.
  const uint64_t after = written.event.project_revision;
  return ReconciliationResult{repair, std::move(written.event), after};
}

}  // namespace kiv::store::runtime_state
