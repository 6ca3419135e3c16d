// Facts reconstructed from the event log: which session resumed a session,
// from which revision and checkpoint a session recovers, and the summary of
// one event. Reads only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/sessions/checkpoint_record.hpp"
#include "store/sessions/session_record.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::events {

// Both sessions' workstream bindings name the same workstream and agree in
// work item and ownership revision; otherwise the BindingMismatch workstream error.
core::Status session_workstream_scope(sqlite::Connection& connection, const std::string& project_id,
                                      const std::string& session_a, const std::string& session_b);

core::Result<std::optional<std::string>> resumed_successor_session(sqlite::Connection& connection,
                                                                   const std::string& project_id,
                                                                   const std::string& session_id);

core::Result<uint64_t> session_recovery_revision(sqlite::Connection& connection,
                                                 const std::string& project_id,
                                                 const sessions::SessionRecord& session);

// The newest of the recovery checkpoint candidates by (project revision,
// creation time, id as its 128-bit value); a candidate whose key equals the
// best so far replaces it, so on a tie the later one wins. Absent ones are skipped.
sessions::CheckpointRecord recovery_checkpoint_candidates(
    sessions::CheckpointRecord best, std::optional<sessions::CheckpointRecord> second,
    std::optional<sessions::CheckpointRecord> third = std::nullopt);

core::Result<std::optional<sessions::CheckpointRecord>> find_session_recovery_checkpoint(
    sqlite::Connection& connection, const std::string& project_id, const sessions::SessionRecord& session);

// The summary object of one event of the project; NotFound "event <id>".
core::Result<core::Json> event_summary(sqlite::Connection& connection, const std::string& project_id,
                                       const std::string& event_id);

// {agent_id: null, origin: "not_recorded", identity_verified: false}.
core::Json encode_actor_identity();

}  // namespace kiv::store::events
