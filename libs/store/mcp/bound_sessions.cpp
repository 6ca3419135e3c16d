/*
 * Starts sessions bound to an MCP conversation and finds them again by that binding. Starting and
 * finding check the form of the binding, then hand the work to the session and client code.
 * Listing by client runs its own SQL instead: it gathers session ids from the event log first and
 * loads the session records afterwards.
 */
#include "store/mcp/bound_sessions.hpp"

#include "store/client/mcp_session_binding.hpp"
#include "store/events/events.hpp"
#include "store/sessions/session_lookups.hpp"

namespace kiv::store::mcp {

core::Result<sessions::StartedSession> start_bound_session(opening::StoreHandle& store,
                                                           const std::string& project_id,
                                                           uint64_t expected_revision,
                                                           const sessions::SessionStartRequest& request,
                                                           const core::session::McpSessionBinding& binding) {
  KIV_TRY(core::session::validate_mcp_session_binding(binding));
  return sessions::start_session(store, project_id, expected_revision, request, binding);
}

core::Result<std::optional<sessions::SessionRecord>> find_bound_session(
    opening::StoreHandle& store, const std::string& project_id,
    const core::session::McpSessionBinding& binding) {
  KIV_TRY(core::session::validate_mcp_session_binding(binding));
  return client::find_session_by_mcp_binding(store.connection, project_id, binding);
}

core::Result<std::optional<core::session::McpSessionBinding>> load_session_binding(
    opening::StoreHandle& store, const std::string& project_id, const std::string& session_id) {
  // The record is dropped; the call is made for its error, which keeps an unknown session apart
  // from a known one without a binding.
  KIV_TRY(sessions::get_session(store.connection, project_id, session_id));
  return client::stored_mcp_binding(store.connection, project_id, session_id);
}

core::Result<std::vector<sessions::SessionRecord>> list_client_sessions(
    opening::StoreHandle& store, const std::string& project_id, std::string_view client, uint64_t limit,
    std::optional<uint64_t> before_revision) {
  if (limit < 1 || limit > kMaxClientSessionPage)
    return core::fail(core::Error::invalid_input(std::string(kClientSessionLimitRule)));
  std::optional<int64_t> bound;
  // Without a bound the parameter stays NULL and `?3 IS NULL` switches the filter off. A revision
  // of 2^63 or more does not fit a signed 64-bit integer and is refused here instead of turning
  // negative.
  if (before_revision) {
    KIV_TRY_ASSIGN(bound, events::revision_to_sql(*before_revision));
  }
  // The ids are collected in full and the statement is destroyed at the end of the block, before
  // the session lookups use the same connection.
  std::vector<std::string> ids;
  {
    // The unary plus keeps SQLite from using an index on project_revision for the sort, so the
    // filters decide which index serves. The bound is exclusive: 40 gives events at 39 and below.
    KIV_TRY_ASSIGN(sqlite::Statement rows,
                   store.connection.query(
                       "SELECT session_id FROM events WHERE project_id=?1 AND event_type IN "
                       "('session.started','session.resumed') AND "
                       "json_extract(payload_json,'$.mcp_binding.client')=?2 AND session_id IS NOT NULL AND "
                       "(?3 IS NULL OR project_revision<?3) ORDER BY +project_revision DESC,id DESC LIMIT ?4",
                       project_id, client, bound, static_cast<int64_t>(limit)));
    for (;;) {
      KIV_TRY_ASSIGN(const bool row, rows.step());
      if (!row) break;
      KIV_TRY_ASSIGN(std::string id, rows.get_text(0));
      ids.push_back(std::move(id));
    }
  }
  std::vector<sessions::SessionRecord> listed;
  listed.reserve(ids.size());
  // The ids are not made distinct, so the list keeps one entry per event and its order. A lookup
  // that fails ends the whole listing with its error.
  for (const std::string& id : ids) {
    KIV_TRY_ASSIGN(sessions::SessionRecord session, sessions::get_session(store.connection, project_id, id));
    listed.push_back(std::move(session));
  }
  return listed;
}

}  // namespace kiv::store::mcp
