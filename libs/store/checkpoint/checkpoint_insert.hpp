// Writing one checkpoint row for a session inside the caller's write, pointing
// the session at it, and filling the creation event's scope and the members of
// its payload that the checkpoint gives.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors.hpp"
#include "core/event_payload/payloads.hpp"
#include "store/checkpoint/checkpoint_draft.hpp"
#include "store/events/events.hpp"
#include "store/sessions/checkpoint_record.hpp"
#include "store/sessions/session_record.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::checkpoint {

// The caller has loaded the session in the same transaction and validated the
// draft. The session's work must agree with its workstream binding.
core::Result<sessions::CheckpointRecord> insert_checkpoint(sqlite::Connection& connection,
                                                           const std::string& project_id,
                                                           const sessions::SessionRecord& session,
                                                           uint64_t project_revision, CheckpointDraft draft,
                                                           events::NewEvent& event,
                                                           core::event_payload::CheckpointCreated& payload);

}  // namespace kiv::store::checkpoint
