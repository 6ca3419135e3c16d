#include "store/checkpoint/checkpoint_lookups.hpp"

#include "store/sessions/session_record.hpp"

namespace kiv::store::checkpoint {

namespace {

constexpr std::string_view kOwnedWorkCheckpoint =
    "SELECT c.id FROM checkpoints c JOIN sessions s ON s.id=c.session_id "
    "JOIN session_workstreams b ON b.project_id=s.project_id AND b.session_id=s.id "
    "JOIN workstream_ownership o ON o.project_id=b.project_id AND o.work_item_id=b.work_item_id AND "
    "o.workstream_id=b.workstream_id AND o.revision=b.ownership_revision "
    "WHERE s.project_id=?1 AND s.work_item_id=?2 AND s.branch_id IS ?3 AND (?4 OR s.status!='active') "
    "ORDER BY c.project_revision DESC,c.created_at DESC,c.id DESC LIMIT 1";

core::Result<std::optional<sessions::CheckpointRecord>> latest_bound_checkpoint(
    opening::StoreHandle& store, const std::string& project_id, const std::string& work_item_id,
    const std::optional<std::string>& branch_id, bool include_active) {
  KIV_TRY_ASSIGN(std::optional<std::string> id,
                 store.connection.query_optional_value<std::string>(kOwnedWorkCheckpoint, project_id,
                                                                    work_item_id, branch_id, include_active));
  if (!id) return std::optional<sessions::CheckpointRecord>{};
  KIV_TRY_ASSIGN(sessions::CheckpointRecord record,
                 sessions::get_checkpoint(store.connection, project_id, *id));
  return std::optional<sessions::CheckpointRecord>(std::move(record));
}

}  // namespace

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
