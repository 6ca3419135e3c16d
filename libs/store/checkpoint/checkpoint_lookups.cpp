#include "store/checkpoint/checkpoint_lookups.hpp"

#include <fmt/format.h>

#include "store/sessions/session_record.hpp"

namespace kiv::store::checkpoint {

namespace {

// The newest checkpoint of each session whose workstream binding carries the
// work item's current ownership revision, found by one seek of the
// checkpoints' index by session; the newest of those is the newest of all
// their checkpoints. The single and the batched lookup share it.
#define KIV_CHECKPOINT_ORDER "c.project_revision DESC,c.created_at DESC,c.id DESC"
#define KIV_OWNED_SESSIONS                                                                          \
  "FROM sessions s JOIN session_workstreams b ON b.project_id=s.project_id AND b.session_id=s.id "  \
  "JOIN workstream_ownership o ON o.project_id=b.project_id AND o.work_item_id=b.work_item_id AND " \
  "o.workstream_id=b.workstream_id AND o.revision=b.ownership_revision "
#define KIV_SESSION_NEWEST \
  "(SELECT c.id FROM checkpoints c WHERE c.session_id=s.id ORDER BY " KIV_CHECKPOINT_ORDER " LIMIT 1)"

const std::string& owned_work_checkpoint_sql() {
  static const std::string sql = fmt::format(
      "WITH newest AS (SELECT " KIV_SESSION_NEWEST " AS id " KIV_OWNED_SESSIONS
      "WHERE s.project_id=?1 AND s.work_item_id=?2 AND s.branch_id IS ?3 AND (?4 OR s.status!='{}')) "
      "SELECT c.id FROM newest n JOIN checkpoints c ON c.id=n.id ORDER BY " KIV_CHECKPOINT_ORDER " LIMIT 1",
      sessions::session_word(sessions::SessionStatus::Active));
  return sql;
}

// The first of each work item's checkpoints in the single lookup's order.
constexpr std::string_view kOwnedWorkCheckpoints =
    "WITH newest AS (SELECT s.work_item_id AS work," KIV_SESSION_NEWEST " AS id " KIV_OWNED_SESSIONS
    "WHERE s.project_id=?1 AND s.work_item_id IS NOT NULL AND s.branch_id IS ?2), "
    "ranked AS (SELECT c.id AS id,row_number() OVER (PARTITION BY w.work ORDER BY " KIV_CHECKPOINT_ORDER
    ") AS n FROM newest w JOIN checkpoints c ON c.id=w.id) "
    "SELECT s.work_item_id,{},{} FROM ranked r JOIN checkpoints c ON c.id=r.id JOIN sessions s ON "
    "s.id=c.session_id WHERE r.n=1";

#undef KIV_SESSION_NEWEST
#undef KIV_OWNED_SESSIONS
#undef KIV_CHECKPOINT_ORDER

core::Result<std::optional<sessions::CheckpointRecord>> latest_bound_checkpoint(
    opening::StoreHandle& store, const std::string& project_id, const std::string& work_item_id,
    const std::optional<std::string>& branch_id, bool include_active) {
  KIV_TRY_ASSIGN(std::optional<std::string> id,
                 store.connection.query_optional_value<std::string>(owned_work_checkpoint_sql(), project_id,
                                                                    work_item_id, branch_id, include_active));
  if (!id) return std::optional<sessions::CheckpointRecord>{};
  KIV_TRY_ASSIGN(sessions::CheckpointRecord record,
                 sessions::get_checkpoint(store.connection, project_id, *id));
  return std::optional<sessions::CheckpointRecord>(std::move(record));
}

}  // namespace

core::Result<std::map<std::string, WorkCheckpoint>> latest_owned_work_checkpoints(
    opening::StoreHandle& store, const std::string& project_id, const std::optional<std::string>& branch_id) {
  static const std::string kSelect =
      fmt::format(fmt::runtime(kOwnedWorkCheckpoints), sessions::checkpoint_row().select_list("c"),
                  sessions::session_row().select_list("s"));
  KIV_TRY_ASSIGN(sqlite::Statement rows, store.connection.query(kSelect, project_id, branch_id));
  std::map<std::string, WorkCheckpoint> latest;
  const int session_column = 1 + static_cast<int>(sessions::checkpoint_row().size());
  for (;;) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) return latest;
    KIV_TRY_ASSIGN(std::string work_item_id, rows.get<std::string>(0));
    KIV_TRY_ASSIGN(sessions::CheckpointRecord checkpoint, sessions::checkpoint_row().read(rows, 1));
    KIV_TRY_ASSIGN(sessions::SessionRecord session, sessions::session_row().read(rows, session_column));
    latest.emplace(std::move(work_item_id), WorkCheckpoint{std::move(checkpoint), std::move(session)});
  }
}

core::Result<sessions::CheckpointRecord> load_checkpoint(opening::StoreHandle& store,
                                                         const std::string& project_id,
                                                         const std::string& checkpoint_id) {
  return sessions::get_checkpoint(store.connection, project_id, checkpoint_id);
}

core::Result<std::optional<sessions::CheckpointRecord>> latest_session_checkpoint(
    opening::StoreHandle& store, const std::string& project_id, const std::string& session_id) {
  KIV_TRY_ASSIGN(sessions::SessionRecord session,
                 sessions::get_session(store.connection, project_id, session_id));
  if (!session.last_checkpoint_id) return std::optional<sessions::CheckpointRecord>{};
  KIV_TRY_ASSIGN(sessions::CheckpointRecord record,
                 sessions::get_checkpoint(store.connection, project_id, *session.last_checkpoint_id));
  if (record.session_id != session.id)
    return core::fail(core::Error::storage("latest checkpoint belongs to another session"));
  return std::optional<sessions::CheckpointRecord>(std::move(record));
}

core::Result<std::optional<sessions::CheckpointRecord>> latest_workstream_checkpoint(
    opening::StoreHandle& store, const std::string& project_id, const std::string& work_item_id,
    const std::optional<std::string>& branch_id) {
  return latest_bound_checkpoint(store, project_id, work_item_id, branch_id, false);
}

core::Result<std::optional<sessions::CheckpointRecord>> latest_owned_work_checkpoint(
    opening::StoreHandle& store, const std::string& project_id, const std::string& work_item_id,
    const std::optional<std::string>& branch_id) {
  return latest_bound_checkpoint(store, project_id, work_item_id, branch_id, true);
}

}  // namespace kiv::store::checkpoint
