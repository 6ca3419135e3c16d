/*
 * Answers questions about a chain of resumed sessions from the session rows and the event log.
 * Successor lookups go forward from a session, while the wait query walks back through
 * `session.resumed` events to its ancestors.
 */
#include "store/resume/session_lineage.hpp"

#include "store/client/client_binding.hpp"
#include "store/sessions/session_log_reads.hpp"

namespace kiv::store::resume {

core::Result<std::optional<sessions::SessionRecord>> session_resumed_successor(
    opening::StoreHandle& store, const std::string& project_id, const std::string& session_id) {
  // The record itself is dropped; the load is there so that an unknown session fails, where a
  // known one without a successor returns an empty optional.
  KIV_TRY(sessions::get_session(store.connection, project_id, session_id));
  KIV_TRY_ASSIGN(std::optional<std::string> successor,
                 sessions::resumed_successor_session(store.connection, project_id, session_id));
  if (!successor) return std::optional<sessions::SessionRecord>{};
  KIV_TRY_ASSIGN(sessions::SessionRecord record,
                 sessions::get_session(store.connection, project_id, *successor));
  return std::optional<sessions::SessionRecord>(std::move(record));
}

core::Result<std::optional<sessions::CheckpointRecord>> session_with_recovery_checkpoint(
    opening::StoreHandle& store, const std::string& project_id, const std::string& session_id) {
  // The checkpoint search takes the whole record, so an unknown session fails at this load.
  KIV_TRY_ASSIGN(sessions::SessionRecord session,
                 sessions::get_session(store.connection, project_id, session_id));
  return sessions::find_session_recovery_checkpoint(store.connection, project_id, session);
}

// `+e.project_id` keeps the planner off the revision index, so the waits are
// found through the wait indexes (store/mcp/waits) once they exist.
core::Result<std::vector<core::session::McpWait>> lineage_pending_waits(opening::StoreHandle& store,
                                                                        const std::string& project_id,
                                                                        const std::string& session_id) {
  // The walk starts at the given session with depth 0. A resume event sits on the successor and
  // names its predecessor, so from S2 it reaches S1 at depth 1. UNION ALL does not drop repeats,
  // so the depth bound is also what ends a loop in the data. An event is left out when a later
  // reply carries the same wait id; that check covers the whole project, not just the lineage.
  KIV_TRY_ASSIGN(
      sqlite::Statement rows,
      store.connection.query(
          "WITH RECURSIVE lineage(session,depth) AS (SELECT ?2,0 UNION ALL SELECT "
          "json_extract(r.payload_json,'$.from_session_id'),l.depth+1 FROM events r JOIN lineage l ON "
          "r.session_id=l.session WHERE +r.project_id=?1 AND r.event_type='session.resumed' AND l.depth<32) "
          "SELECT json_extract(e.payload_json,'$.wait') FROM events e WHERE +e.project_id=?1 AND "
          "e.session_id "
          "IN "
          "(SELECT session FROM lineage) AND e.event_type IN ('mcp.wait_created','mcp.wait_replied') AND NOT "
          "EXISTS(SELECT 1 FROM events newer WHERE newer.project_id=e.project_id AND "
          "newer.event_type='mcp.wait_replied' AND "
          "json_extract(newer.payload_json,'$.wait.id')=json_extract(e.payload_json,'$.wait.id') AND "
          "newer.project_revision>e.project_revision) ORDER BY +e.project_revision DESC LIMIT 100",
          project_id, session_id));
  // One unreadable row fails the whole read instead of being skipped.
  return client::read_wait_rows(rows);
}

}  // namespace kiv::store::resume
