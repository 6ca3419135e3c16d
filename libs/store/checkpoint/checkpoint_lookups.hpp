// Finding a saved checkpoint: by id, as a session's latest, and as the latest
// of a work item on a branch under the work item's current ownership.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sessions/checkpoint_record.hpp"
#include "store/sessions/session_record.hpp"

namespace kiv::store::checkpoint {

// NotFound "checkpoint <id>" unless a session of the project saved it.
core::Result<sessions::CheckpointRecord> load_checkpoint(opening::StoreHandle& store,
                                                         const std::string& project_id,
                                                         const std::string& checkpoint_id);

// None when the session never saved one; NotFound "session <id>".
core::Result<std::optional<sessions::CheckpointRecord>> latest_session_checkpoint(
    opening::StoreHandle& store, const std::string& project_id, const std::string& session_id);

// Sessions count only while their workstream binding names the work item's
// current ownership; an absent branch matches sessions without one. The
// workstream form skips active sessions, the owned-work form does not.
core::Result<std::optional<sessions::CheckpointRecord>> latest_workstream_checkpoint(
    opening::StoreHandle& store, const std::string& project_id, const std::string& work_item_id,
    const std::optional<std::string>& branch_id);
core::Result<std::optional<sessions::CheckpointRecord>> latest_owned_work_checkpoint(
    opening::StoreHandle& store, const std::string& project_id, const std::string& work_item_id,
    const std::optional<std::string>& branch_id);

// A work item's latest owned checkpoint with the session that saved it.
struct WorkCheckpoint {
  sessions::CheckpointRecord checkpoint;
  sessions::SessionRecord session;
};

// latest_owned_work_checkpoint of every work item of the project at once, by
// work item id: one read for a view that shows many items.
core::Result<std::map<std::string, WorkCheckpoint>> latest_owned_work_checkpoints(
    opening::StoreHandle& store, const std::string& project_id, const std::optional<std::string>& branch_id);

}  // namespace kiv::store::checkpoint
