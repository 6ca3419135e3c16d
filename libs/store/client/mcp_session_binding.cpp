/*
 * Answers, from the start and resume events in the log, which session a client conversation
 * belongs to and which binding a session carries. Both lookups take the newest matching event, by
 * project revision and then by id, and treat a missing one as an empty result.
 */
#include "store/client/mcp_session_binding.hpp"

#include "core/codec/record.hpp"

namespace kiv::store::client {

// The lookups order by `+project_revision`, so that SQLite seeks the binding
// indexes (store/mcp) instead of walking the whole log in revision order.

core::Result<std::optional<records::SessionRecord>> find_session_by_mcp_binding(
    sqlite::Connection& connection, const std::string& project_id,
    const core::session::McpSessionBinding& binding) {
  // The match is made on single events, so a session bound to one conversation and later resumed
  // under another can still be found by the first.
  KIV_TRY_ASSIGN(
      std::optional<std::string> session_id,
      connection.query_optional_value<std::string>(
          "SELECT session_id FROM events WHERE project_id=?1 AND event_type IN "
          "('session.started','session.resumed') AND json_extract(payload_json,'$.mcp_binding.client')=?2 "
          "AND json_extract(payload_json,'$.mcp_binding.conversation')=?3 AND session_id IS NOT NULL "
          "ORDER BY +project_revision DESC,id DESC LIMIT 1",
          project_id, binding.client, binding.conversation));
  if (!session_id) return std::optional<records::SessionRecord>{};
  KIV_TRY_ASSIGN(records::SessionRecord session, records::get_session(connection, project_id, *session_id));
  return std::optional<records::SessionRecord>(std::move(session));
}

core::Result<std::optional<core::session::McpSessionBinding>> stored_mcp_binding(
    sqlite::Connection& connection, const std::string& project_id, const std::string& session_id) {
  // The outer optional is the event, the inner its member (NULL without one).
  std::optional<std::optional<std::string>> text;
  {
    KIV_TRY_ASSIGN(sqlite::Statement row,
                   connection.query("SELECT json_extract(payload_json,'$.mcp_binding') FROM events WHERE "
                                    "+project_id=?1 AND session_id=?2 AND event_type IN "
                                    "('session.started','session.resumed') "
                                    "ORDER BY +project_revision DESC,id DESC LIMIT 1",
                                    project_id, session_id));
    KIV_TRY_ASSIGN(bool found, row.step());
    if (found) {
      KIV_TRY_ASSIGN(text, row.get_optional_text(0));
    }
  }
  // Only the newest event counts: a resume without a binding hides one carried by an earlier
  // start.
  if (!text || !*text) return std::optional<core::session::McpSessionBinding>{};
  // The codec's own error is replaced by a fixed storage error, since the bad text comes from the
  // database and not from the caller.
  auto binding = core::codec::read_text<core::session::McpSessionBinding>(**text);
  if (!binding) return core::fail(core::Error::storage("invalid stored MCP binding"));
  return std::optional<core::session::McpSessionBinding>(std::move(*binding));
}

}  // namespace kiv::store::client
