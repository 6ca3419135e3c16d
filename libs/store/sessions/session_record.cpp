/*
 * Defines how a session row maps to a SessionRecord and the checks made before a session or branch
 * is used. The layout supplies both the column list of a SELECT and the reading of its rows, so a
 * query built on it cannot list columns in a different order than they are read. The guards return
 * an empty status on success and a descriptive error otherwise.
 */
#include "store/sessions/session_record.hpp"

#include <fmt/format.h>


namespace kiv::store::sessions {

// The layout is built on the first call and lives until the program ends, so callers may keep the
// reference.
const sqlite::RowLayout<SessionRecord>& session_row() {
  using sqlite::AsUlid;
  using sqlite::column;
  static const sqlite::RowLayout<SessionRecord> layout{
      column<&SessionRecord::id, AsUlid>("id"),
      column<&SessionRecord::project_id, AsUlid>("project_id"),
      column<&SessionRecord::work_item_id, AsUlid>("work_item_id"),
      column<&SessionRecord::branch_id, AsUlid>("branch_id"),
      column<&SessionRecord::agent_id>("agent_id"),
      column<&SessionRecord::provider>("provider"),
      column<&SessionRecord::model>("model"),
      column<&SessionRecord::status>("status"),
      column<&SessionRecord::started_at>("started_at"),
      column<&SessionRecord::ended_at>("ended_at"),
      column<&SessionRecord::start_project_revision>("start_project_revision"),
      column<&SessionRecord::end_project_revision>("end_project_revision"),
      column<&SessionRecord::last_checkpoint_id, AsUlid>("last_checkpoint_id"),
      column<&SessionRecord::revision>("revision"),
  };
  return layout;
}

// Project and id must both match, so a session that belongs to another project is reported as not
// found.
core::Result<SessionRecord> get_session(sqlite::Connection& connection, const std::string& project_id,
                                        const std::string& session_id) {
  static const std::string kSelect =
      fmt::format("SELECT {} FROM sessions WHERE project_id=?1 AND id=?2", session_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kSelect, project_id, session_id));
  KIV_TRY_ASSIGN(std::optional<SessionRecord> found, session_row().read_first(row));
  if (!found) return core::fail(core::Error::not_found(fmt::format("session {}", session_id)));
  return std::move(*found);
}

// Tests the record as it was loaded, without reading the database again. Any word but "active"
// fails, and the message quotes it, as in "session <id> is ended".
core::Status require_session_active(const SessionRecord& session) {
  if (session.status == "active") return {};
  return core::fail(
      core::Error::invalid_transition(fmt::format("session {} is {}", session.id, session.status)));
}

// No branch id means the main line, which needs no row in branches, so it passes without a query.
core::Status require_active_branch(sqlite::Connection& connection, const std::string& project_id,
                                   const std::optional<std::string>& branch_id) {
  if (!branch_id) return {};
  // SELECT EXISTS returns one row even when nothing matches, so a missing branch arrives as false.
  // A branch that is inactive or in another project gives the same not-found error.
  KIV_TRY_ASSIGN(bool exists, connection.query_value<bool>(
                                  "SELECT EXISTS(SELECT 1 FROM branches WHERE project_id=?1 AND id=?2 AND "
                                  "status='active')",
                                  project_id, *branch_id));
  if (!exists) return core::fail(core::Error::not_found(fmt::format("active branch {}", *branch_id)));
  return {};
}

}  // namespace kiv::store::sessions
