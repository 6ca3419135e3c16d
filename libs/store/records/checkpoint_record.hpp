// A checkpoint a session saved (the row as the store hands it out) and its
// loading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "store/sqlite/connection.hpp"
#include "store/sqlite/row.hpp"

namespace kiv::store::records {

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
  bool operator==(const CheckpointRecord&) const = default;
};

// The `checkpoints` columns and the members they fill, in record order.
const sqlite::RowLayout<CheckpointRecord>& checkpoint_row();

// The project's checkpoint (through its session); NotFound "checkpoint <id>".
core::Result<CheckpointRecord> get_checkpoint(sqlite::Connection& connection, const std::string& project_id,
                                              const std::string& checkpoint_id);

}  // namespace kiv::store::records

namespace kiv::core::codec {
KIV_RECORD(store::records::CheckpointRecord);
}  // namespace kiv::core::codec
