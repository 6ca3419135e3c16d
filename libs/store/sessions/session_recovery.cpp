#include "store/sessions/session_recovery.hpp"

#include <fmt/format.h>

#include "store/projection/projected_query.hpp"
#include "store/sessions/session_log_reads.hpp"
#include "store/sessions/session_payload_values.hpp"
#include "store/sqlite/enum_words.hpp"

namespace kiv::store::sessions {

namespace {

std::string visible_sessions_query(bool visible_only) {
  return fmt::format(
      "SELECT {0} FROM sessions s "
      "JOIN work_items w ON s.work_item_id=w.id AND s.project_id=w.project_id "
      "JOIN session_workstreams b ON b.project_id=s.project_id AND b.session_id=s.id "
      "JOIN workstream_ownership o ON o.project_id=b.project_id AND o.work_item_id=b.work_item_id AND "
      "o.workstream_id=b.workstream_id AND o.revision=b.ownership_revision "
      "JOIN sources src ON w.source_id=src.id AND w.project_id=src.project_id "
      "WHERE s.project_id=?1 AND s.branch_id IS ?2 AND ({1}) "
      "AND w.active=1 AND src.active=1 AND w.status NOT IN ({2}) "
      "AND (s.status IN ({3}) OR (s.status='{4}' AND ?3 IS NOT NULL)) "
      "AND (?3 IS NULL OR w.external_key=?3) "
      "AND NOT EXISTS(SELECT 1 FROM events e WHERE e.project_id=s.project_id AND "
      "e.event_type='session.resumed' "
      "AND json_extract(e.payload_json,'$.from_session_id')=+s.id) "
      "ORDER BY (s.status='{5}') DESC,coalesce(s.end_project_revision,s.start_project_revision) DESC,"
      "s.started_at DESC,s.id DESC LIMIT 2",
      session_row().select_list("s"), visible_only ? projection::visibility_clause("sessions", "s.id") : "1",
      sqlite::quoted_words(
          {core::WorkStatus::Completed, core::WorkStatus::Cancelled, core::WorkStatus::Unknown}),
      sqlite::quoted_words({SessionStatus::Active, SessionStatus::Incomplete, SessionStatus::Interrupted}),
      session_word(SessionStatus::Ended), session_word(SessionStatus::Active));
}

}  // namespace

core::Result<std::vector<SessionRecord>> list_visible_sessions(opening::StoreHandle& store,
                                                               const std::string& project_id,
                                                               const std::optional<std::string>& branch_id,
                                                               const std::optional<std::string>& work_key,
                                                               bool visible_only) {
  static const std::string kAll = visible_sessions_query(false);
  static const std::string kVisible = visible_sessions_query(true);
  KIV_TRY_ASSIGN(sqlite::Statement rows,
                 store.connection.query(visible_only ? kVisible : kAll, project_id, branch_id, work_key));
  return session_row().read_all(rows);
}

core::Result<uint64_t> session_recovery_anchor(opening::StoreHandle& store, const std::string& project_id,
                                               const std::string& session_id) {
  KIV_TRY_ASSIGN(SessionRecord session, get_session(store.connection, project_id, session_id));
  return sessions::session_recovery_revision(store.connection, project_id, session);
}

}  // namespace kiv::store::sessions
