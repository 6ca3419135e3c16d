// Facts reconstructed from the event log: which session resumed a session,
// from which revision and checkpoint a session recovers, the summary of one
// event, and the reading of checkpoint rows. Reads only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/session_record.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store {

struct CheckpointRecord {
  std::string id;
  std::string session_id;
  uint64_t project_revision = 0;
  std::string context_hash;
  std::string digest;
  std::string next_action;
  std::vector<std::string> open_loops;
  std::vector<std::string> changed_entities;
  uint64_t revision = 0;
  int64_t created_at = 0;
};

// Binds `parameters` to `statement` (which selects the ten checkpoint columns
// in record order) and reads its first row; nullopt when there is none.
core::Result<std::optional<CheckpointRecord>> query_checkpoint_rows(Statement& statement);

// The project's checkpoint (through its session); NotFound "checkpoint <id>".
core::Result<CheckpointRecord> get_checkpoint(Connection& connection, const std::string& project_id,
                                              const std::string& checkpoint_id);

// Both sessions' workstream bindings name the same workstream and agree in
// work item and ownership revision; otherwise the BindingMismatch workstream error.
core::Status session_workstream_scope(Connection& connection, const std::string& project_id,
                                      const std::string& session_a, const std::string& session_b);

core::Result<std::optional<std::string>> resumed_successor_session(Connection& connection,
                                                                   const std::string& project_id,
                                                                   const std::string& session_id);

core::Result<uint64_t> session_recovery_revision(Connection& connection, const std::string& project_id,
                                                 const SessionRecord& session);

core::Result<std::optional<CheckpointRecord>> find_session_recovery_checkpoint(Connection& connection,
                                                                               const std::string& project_id,
                                                                               const SessionRecord& session);

// The summary object of one event of the project; NotFound "event <id>".
core::Result<core::Json> event_summary(Connection& connection, const std::string& project_id,
                                       const std::string& event_id);

// {agent_id: null, origin: "not_recorded", identity_verified: false}.
core::Json encode_actor_identity();

}  // namespace kiv::store
