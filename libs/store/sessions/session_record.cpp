#include "store/sessions/session_record.hpp"

#include <fmt/format.h>

#include "store/events/events.hpp"

namespace kiv::store::sessions {

core::Result<SessionRecord> session_from_row(const sqlite::Statement& row) {
  SessionRecord s;
  KIV_TRY_ASSIGN(s.id, events::get_ulid(row, 0));
  KIV_TRY_ASSIGN(s.project_id, events::get_ulid(row, 1));
  KIV_TRY_ASSIGN(s.work_item_id, events::get_optional_ulid(row, 2));
  KIV_TRY_ASSIGN(s.branch_id, events::get_optional_ulid(row, 3));
  KIV_TRY_ASSIGN(s.agent_id, row.get_text(4));
  KIV_TRY_ASSIGN(s.provider, row.get_text(5));
  KIV_TRY_ASSIGN(s.model, row.get_text(6));
  KIV_TRY_ASSIGN(s.status, row.get_text(7));
  KIV_TRY_ASSIGN(s.started_at, row.get_int64(8));
  KIV_TRY_ASSIGN(s.ended_at, row.get_optional_int64(9));
  KIV_TRY_ASSIGN(s.start_project_revision, row.get_uint64(10));
  KIV_TRY_ASSIGN(s.end_project_revision, row.get_optional_uint64(11));
  KIV_TRY_ASSIGN(s.last_checkpoint_id, events::get_optional_ulid(row, 12));
  KIV_TRY_ASSIGN(s.revision, row.get_uint64(13));
  return s;
}

core::Result<SessionRecord> get_session(sqlite::Connection& connection, const std::string& project_id,
                                        const std::string& session_id) {
  static const std::string kSelect =
      fmt::format("SELECT {} FROM sessions WHERE project_id=?1 AND id=?2", kSessionColumns);
  KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kSelect, project_id, session_id));
  KIV_TRY_ASSIGN(bool found, row.step());
  if (!found) return core::fail(core::Error::not_found(fmt::format("session {}", session_id)));
  return session_from_row(row);
}

core::Status require_session_active(const SessionRecord& session) {
  if (session.status == "active") return {};
  return core::fail(
      core::Error::invalid_transition(fmt::format("session {} is {}", session.id, session.status)));
}

core::Status require_active_branch(sqlite::Connection& connection, const std::string& project_id,
                                   const std::optional<std::string>& branch_id) {
  if (!branch_id) return {};
  KIV_TRY_ASSIGN(bool exists, connection.query_value<bool>(
                                  "SELECT EXISTS(SELECT 1 FROM branches WHERE project_id=?1 AND id=?2 AND "
                                  "status='active')",
                                  project_id, *branch_id));
  if (!exists) return core::fail(core::Error::not_found(fmt::format("active branch {}", *branch_id)));
  return {};
}

}  // namespace kiv::store::sessions
