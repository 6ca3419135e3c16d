/*
 * Starts and ends agent sessions, each in one write transaction that also appends the event
 * describing it. start_session checks the request, picks the session id and passes insert_session
 * to run_write_transaction as a callback; end_session does the same with end_session_inner. The
 * callbacks change the rows and fill in the event they get by reference, and the transaction hands
 * back the finished event beside their result. They build the payload from event.event_type, so
 * the type must be set before they run.
 */
#include "store/sessions/session_lifecycle.hpp"

#include <fmt/format.h>

#include "core/codec/record.hpp"
#include "core/event_payload/payloads.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "store/claims/claims.hpp"
#include "store/client/mcp_session_binding.hpp"
#include "store/events/write_transaction.hpp"
#include "store/projection/projected_query.hpp"
#include "store/scope_membership/membership.hpp"
#include "store/sessions/session_lookups.hpp"

namespace kiv::store::sessions {

// Checks the conversation, branch and work source first, then writes the session row, its
// workstream scope and, on request, a claim. A claim conflict surfaces only after the row is
// inserted, so this must run in a transaction that rolls back on error. The caller sets
// event.session_id and event.branch_id; the work item and payload are filled in here.
core::Result<InsertedSession> insert_session(sqlite::Connection& connection, const std::string& project_id,
                                             const SessionStartRequest& request,
                                             const std::optional<core::session::McpSessionBinding>& binding,
                                             const std::string& session_id, uint64_t read_revision,
                                             events::NewEvent& event) {
  // A start without a conversation passes no binding and skips this check.
  if (binding) {
    KIV_TRY_ASSIGN(std::optional<SessionRecord> earlier,
                   client::find_session_by_mcp_binding(connection, project_id, *binding));
    if (earlier) {
      return core::fail(
          core::Error::source_conflict("MCP conversation already has a session; inspect or resume it"));
    }
  }
  KIV_TRY(require_active_branch(connection, project_id, request.branch_id));
  std::optional<std::string> work_item_id;
  // The request names the work by external key, while the session row, the record and the event
  // carry the projected item's id. Without work that id stays empty in all three.
  if (request.work) {
    KIV_TRY_ASSIGN(projection::ProjectedWorkItem work,
                   projection::find_projected_work_item(connection, project_id, *request.work));
    // Freshness is required even when no claim is asked for.
    if (work.source->freshness != core::SourceFreshness::Fresh) {
      return core::fail(core::Error::source_stale("session work source is not fresh"));
    }
    work_item_id = work.record.meta.id;
  }
  KIV_TRY_ASSIGN(int64_t started_at, core::now_unix_millis());
  // SQLite integers are signed, so the unsigned revision is converted first, and a failed
  // conversion returns before the row is written.
  KIV_TRY_ASSIGN(int64_t read_revision_sql, events::revision_to_sql(read_revision));
  // The stored start revision is the one the transaction read, not the one it creates: with the
  // project at 7, the session keeps 7 and its event gets 8.
  KIV_TRY(connection.execute(
      "INSERT INTO sessions(id,project_id,work_item_id,branch_id,agent_id,provider,model,status,started_at,"
      "start_project_revision,revision) VALUES(?1,?2,?3,?4,?5,?6,?7,'active',?8,?9,1)",
      session_id, project_id, work_item_id, request.branch_id, request.agent_id, request.provider,
      request.model, started_at, read_revision_sql));
  // This record is assembled by hand instead of being read back, so it must mirror the INSERT,
  // including the active status and revision 1. A column added to one has to be added to the
  // other.
  SessionRecord session{.id = session_id,
                        .project_id = project_id,
                        .work_item_id = work_item_id,
                        .branch_id = request.branch_id,
                        .agent_id = request.agent_id,
                        .provider = request.provider,
                        .model = request.model,
                        .status = std::string(session_word(SessionStatus::Active)),
                        .started_at = started_at,
                        .start_project_revision = read_revision,
                        .revision = 1};
  // The scope leaves this function only through the event payload; InsertedSession does not carry
  // it.
  KIV_TRY_ASSIGN(scope_membership::SessionWorkstream membership,
                 scope_membership::conversation_workstream_scope(connection, session, std::nullopt, binding));

  event.work_item_id = work_item_id;
  core::event_payload::SessionStarted started{.agent_id = request.agent_id,
                                              .provider = request.provider,
                                              .model = request.model,
                                              .start_project_revision = read_revision,
                                              .mcp_binding = binding,
                                              .workstream_binding = std::move(membership)};

  // The session is moved from here on, so later steps must use inserted.session.
  InsertedSession inserted{.session = std::move(session), .claim = std::nullopt};
  if (request.claim) {
    KIV_TRY_ASSIGN(claims::AcquiredClaim acquired,
                   claims::acquire_claim(connection, inserted.session, request.ttl_ms, read_revision, event));
    // These members are set only with a claim, so a start without one stores no claim keys at all.
    // A claim without a TTL still stores expires_at, as null.
    started.claim_id = acquired.claim.id;
    started.expired_claim_ids = std::move(acquired.expired_claim_ids);
    started.expires_at = acquired.claim.expires_at;
    inserted.claim = std::move(acquired.claim);
  }
  // Built last, because acquiring the claim may still have added to the payload.
  KIV_TRY_ASSIGN(event.payload, core::event_payload::typed_payload(event.event_type, started));
  return inserted;
}

// The order decides which message a request with several faults gets: blank identity, then a TTL
// without a claim, then a claim without work.
core::Status check_start_request(const SessionStartRequest& request) {
  if (core::text::is_blank(request.agent_id) || core::text::is_blank(request.provider) ||
      core::text::is_blank(request.model)) {
    return core::fail(core::Error::invalid_input(std::string(kSessionIdentityRule)));
  }
  // Presence counts, not the value, so a TTL of 0 without a claim is refused too.
  if (!request.claim && request.ttl_ms) {
    return core::fail(core::Error::invalid_input("claim TTL requires claim acquisition"));
  }
  if (request.claim && !request.work)
    return core::fail(core::Error::invalid_input("claim requires a work item"));
  return {};
}

core::Result<StartedSession> start_session(opening::StoreHandle& store, const std::string& project_id,
                                           uint64_t expected_revision, const SessionStartRequest& request,
                                           const std::optional<core::session::McpSessionBinding>& binding) {
  // Runs ahead of the transaction, so a malformed request never opens one.
  KIV_TRY(check_start_request(request));

  // Chosen before the transaction because both the event and the session row need the same id.
  const std::string session_id = core::ulid::generate_now();
  events::NewEvent event = events::new_event("session.started", "Started agent work session");
  event.session_id = session_id;
  event.branch_id = request.branch_id;
  KIV_TRY_ASSIGN(auto written, events::run_write_transaction(
                                   store, project_id, expected_revision, std::move(event),
                                   [&](sqlite::Connection& c, uint64_t new_revision, events::NewEvent& e) {
                                     // The callback receives the revision being written; one less
                                     // is the revision that was read, for example 7 when 8 is
                                     // being written.
                                     return insert_session(c, project_id, request, binding, session_id,
                                                           new_revision - 1, e);
                                   }));
  return StartedSession{.session = std::move(written.value.session),
                        .claim = std::move(written.value.claim),
                        .event = std::move(written.event)};
}

core::Result<StartedSession> start_session_entry(opening::StoreHandle& store, const std::string& project_id,
                                                 uint64_t expected_revision,
                                                 const SessionStartRequest& request) {
  return start_session(store, project_id, expected_revision, request, std::nullopt);
}

// Returns the session as stored after the update. Like insert_session it relies on the caller's
// transaction, since the claims are closed before the session row changes and a failure in between
// must undo both.
core::Result<SessionRecord> end_session_inner(sqlite::Connection& connection, const std::string& project_id,
                                              const std::string& session_id, SessionEndOutcome status,
                                              uint64_t new_revision, events::NewEvent& event) {
  KIV_TRY_ASSIGN(SessionRecord session, get_session(connection, project_id, session_id));
  // A second end is refused here, before it could overwrite the first outcome and end time.
  KIV_TRY(require_session_active(session));
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  // The ids must be collected before the claims are closed; afterwards none would be active and
  // the payload would list nothing.
  KIV_TRY_ASSIGN(std::vector<std::string> closed,
                 claims::active_session_claim_ids(connection, project_id, session_id));
  // Claims and session get the same time, so a released claim's released_at equals the session's
  // ended_at.
  KIV_TRY(claims::close_session_claims(connection, project_id, session_id, now));
  KIV_TRY_ASSIGN(int64_t end_revision, events::revision_to_sql(new_revision));
  // Taking the word from the codec once keeps the status column and the event payload identical.
  const core::Json status_value = core::codec::to_json(status);
  const std::string status_text = status_value.get<std::string>();
  KIV_TRY(connection.execute(
      "UPDATE sessions SET status=?1,ended_at=?2,end_project_revision=?3,revision=revision+1 "
      "WHERE project_id=?4 AND id=?5",
      status_text, now, end_revision, project_id, session_id));
  // The caller knows just the session id, so the event's work item and branch come from the row
  // read above.
  event.work_item_id = session.work_item_id;
  event.branch_id = session.branch_id;
  event.session_id = session.id;
  KIV_TRY_ASSIGN(event.payload, core::event_payload::typed_payload(
                                    event.event_type, core::event_payload::SessionEnded{
                                                          .status = std::string(status_text),
                                                          .closed_claim_ids = closed,
                                                          .last_checkpoint_id = session.last_checkpoint_id}));
  // The session variable still holds the values from before the update; reading again picks up the
  // new status, end time and revision.
  return get_session(connection, project_id, session_id);
}

core::Result<EndedSession> end_session(opening::StoreHandle& store, const std::string& project_id,
                                       uint64_t expected_revision, const std::string& session_id,
                                       SessionEndOutcome status) {
  KIV_TRY_ASSIGN(auto written, events::run_write_transaction(
                                   store, project_id, expected_revision,
                                   events::new_event("session.ended", "Ended agent work session"),
                                   [&](sqlite::Connection& c, uint64_t new_revision, events::NewEvent& e) {
                                     return end_session_inner(c, project_id, session_id, status, new_revision,
                                                              e);
                                   }));
  return EndedSession{.session = std::move(written.value), .event = std::move(written.event)};
}

}  // namespace kiv::store::sessions
