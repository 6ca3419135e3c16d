// Reads along a session's resume lineage: the session that resumed it, the
// checkpoint a resume of it recovers from, and the latest state of the waits
// of the session and its resume ancestors. Reads only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/session/mcp_records.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sessions/checkpoint_record.hpp"
#include "store/sessions/session_record.hpp"

namespace kiv::store::resume {

// The successor that resumed the session, or none; NotFound "session <id>" for an unknown session.
core::Result<std::optional<sessions::SessionRecord>> session_resumed_successor(opening::StoreHandle& store,
                                                                               const std::string& project_id,
                                                                               const std::string& session_id);

// The checkpoint a resume of the session would recover from.
core::Result<std::optional<sessions::CheckpointRecord>> session_with_recovery_checkpoint(
    opening::StoreHandle& store, const std::string& project_id, const std::string& session_id);

// Every wait of the session and of up to 32 resume ancestors in its latest
// state, newest first, at most 100; Storage "invalid MCP wait receipt" when one does not read.
core::Result<std::vector<core::session::McpWait>> lineage_pending_waits(opening::StoreHandle& store,
                                                                        const std::string& project_id,
                                                                        const std::string& session_id);

}  // namespace kiv::store::resume
