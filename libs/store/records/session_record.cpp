/*
 * Maps sessions between rows, JSON and the C++ record, loads one by project and id, and checks
 * that a session or branch is still active. The row layout supplies the SELECT's column list and
 * also reads the result, so both follow one column order. The two guards return a status for
 * callers to pass on: one judges a record already loaded, the other asks the database.
 */
#include "store/records/session_record.hpp"

#include <fmt/format.h>

#include "core/codec/record_layout.hpp"
#include "store/records/branch_status.hpp"
#include "store/records/session_status.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::store::records {

// The order here is the order of the SELECT list, and so of the values read back. `status` stays
// plain text, so a row with an unfamiliar word still loads and the guards decide what to do with
// it.
KIV_ROW_LAYOUT(SessionRecord, session_row, column<&R::id, AsUlid>(), column<&R::project_id, AsUlid>(),
               column<&R::work_item_id, AsUlid>(), column<&R::branch_id, AsUlid>(), column<&R::agent_id>(),
               column<&R::provider>(), column<&R::model>(), column<&R::status>(), column<&R::started_at>(),
               column<&R::ended_at>(), column<&R::start_project_revision>(),
               column<&R::end_project_revision>(), column<&R::last_checkpoint_id, AsUlid>(),
               column<&R::revision>());

core::Result<SessionRecord> get_session(sqlite::Connection& connection, const std::string& project_id,
                                        const std::string& session_id) {
  // Built once, on the first call; the ids are bound as parameters and never become part of the
  // text.
  static const std::string kSelect =
      fmt::format("SELECT {} FROM sessions WHERE project_id=?1 AND id=?2", session_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kSelect, project_id, session_id));
  KIV_TRY_ASSIGN(std::optional<SessionRecord> found, session_row().read_first(row));
  // A session that exists under another project ends here too, with the same error as an id that
  // exists nowhere.
  if (!found) return core::fail(core::Error::not_found(fmt::format("session {}", session_id)));
  return std::move(*found);
}

core::Status require_session_active(const SessionRecord& session) {
  // A word outside the enum parses to no status and so is refused like "ended".
  if (session_is_active(session.status)) return {};
  return core::fail(
      core::Error::invalid_transition(fmt::format("session {} is {}", session.id, session.status)));
}

core::Status require_active_branch(sqlite::Connection& connection, const std::string& project_id,
                                   const std::optional<std::string>& branch_id) {
  if (!branch_id) return {};
  static const std::string kExists =
      fmt::format("SELECT EXISTS(SELECT 1 FROM branches WHERE project_id=?1 AND id=?2 AND status='{}')",
                  branch_word(BranchStatus::Active));
  // EXISTS yields one row holding 0 or 1 whatever it finds, so there is a value to read even
  // without a match. A missing branch, one of another project and one in another status all come
  // back as 0.
  KIV_TRY_ASSIGN(bool exists, connection.query_value<bool>(kExists, project_id, *branch_id));
  if (!exists) return core::fail(core::Error::not_found(fmt::format("active branch {}", *branch_id)));
  return {};
}

}  // namespace kiv::store::records

namespace kiv::core::codec {
// The one JSON form of a session, every member written (an absent one as null).
KIV_RECORD_LAYOUT(store::records::SessionRecord,
                  .fields = {field<&R::id, AsUlid>(), field<&R::project_id, AsUlid>(),
                             field<&R::work_item_id, AsUlid>(), field<&R::branch_id, AsUlid>(),
                             field<&R::agent_id>(), field<&R::provider>(), field<&R::model>(),
                             field<&R::status>(), field<&R::started_at>(), field<&R::ended_at>(),
                             field<&R::start_project_revision>(), field<&R::end_project_revision>(),
                             field<&R::last_checkpoint_id, AsUlid>(), field<&R::revision>()});
}  // namespace kiv::core::codec
