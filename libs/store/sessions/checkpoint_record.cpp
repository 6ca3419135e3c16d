#include "store/sessions/checkpoint_record.hpp"

#include <fmt/format.h>

namespace kiv::store::sessions {

const sqlite::RowLayout<CheckpointRecord>& checkpoint_row() {
  using sqlite::AsUlid;
  using sqlite::column;
  using sqlite::JsonText;
  static const sqlite::RowLayout<CheckpointRecord> layout{
      column<&CheckpointRecord::id, AsUlid>("id"),
      column<&CheckpointRecord::session_id, AsUlid>("session_id"),
      column<&CheckpointRecord::project_revision>("project_revision"),
      column<&CheckpointRecord::context_hash>("context_hash"),
      column<&CheckpointRecord::digest>("digest"),
      column<&CheckpointRecord::next_action>("next_action"),
      column<&CheckpointRecord::open_loops, JsonText>("open_loops_json"),
      column<&CheckpointRecord::changed_entities, JsonText>("changed_entities_json"),
      column<&CheckpointRecord::revision>("revision"),
      column<&CheckpointRecord::created_at>("created_at"),
  };
  return layout;
}

core::Result<CheckpointRecord> get_checkpoint(sqlite::Connection& connection, const std::string& project_id,
                                              const std::string& checkpoint_id) {
  // Checkpoints carry no project column; they belong to the project of their session.
  static const std::string kSelect = fmt::format(
      "SELECT {} FROM checkpoints c JOIN sessions s ON s.id=c.session_id WHERE s.project_id=?1 AND c.id=?2",
      checkpoint_row().select_list("c"));
  KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kSelect, project_id, checkpoint_id));
  KIV_TRY_ASSIGN(std::optional<CheckpointRecord> found, checkpoint_row().read_first(row));
  if (!found) return core::fail(core::Error::not_found(fmt::format("checkpoint {}", checkpoint_id)));
  return std::move(*found);
}

}  // namespace kiv::store::sessions
