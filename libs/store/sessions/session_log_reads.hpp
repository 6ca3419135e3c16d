// Facts about sessions reconstructed from the event log: whether two sessions
// share a workstream scope, which session resumed a session, and from which
// revision and checkpoint a session recovers. Reads only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "store/sessions/checkpoint_record.hpp"
#include "store/sessions/session_record.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::sessions {

// Both sessions' workstream bindings name the same workstream and agree in
// work item and ownership revision; otherwise the BindingMismatch workstream error.
core::Status session_workstream_scope(sqlite::Connection& connection, const std::string& project_id,
                                      const std::string& session_a, const std::string& session_b);

core::Result<std::optional<std::string>> resumed_successor_session(sqlite::Connection& connection,
                                                                   const std::string& project_id,
                                                                   const std::string& session_id);

core::Result<uint64_t> session_recovery_revision(sqlite::Connection& connection,
                                                 const std::string& project_id, const SessionRecord& session);

// The newest of the recovery checkpoint candidates by (project revision,
// creation time, id as its 128-bit value); a candidate whose key equals the
// best so far replaces it, so on a tie the later one wins. Absent ones are skipped.
CheckpointRecord recovery_checkpoint_candidates(CheckpointRecord best, std::optional<CheckpointRecord> second,
                                                std::optional<CheckpointRecord> third = std::nullopt);

core::Result<std::optional<CheckpointRecord>> find_session_recovery_checkpoint(sqlite::Connection& connection,
                                                                               const std::string& project_id,
                                                                               const SessionRecord& session);

}  // namespace kiv::store::sessions
