#include "store/sessions/checkpoint_record.hpp"

#include <fmt/format.h>

#include "store/events/events.hpp"

namespace kiv::store::sessions {
namespace {

core::Result<std::vector<std::string>> string_list_column(const sqlite::Statement& row, int column) {
  KIV_TRY_ASSIGN(core::Json value, row.get_json(column));
  if (!value.is_array()) return core::fail(row.column_error(column, "expected a JSON array of strings"));
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return core::fail(row.column_error(column, "expected a JSON array of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

core::Result<std::optional<CheckpointRecord>> query_checkpoint_rows(sqlite::Statement& row) {
  KIV_TRY_ASSIGN(bool found, row.step());
  if (!found) return std::optional<CheckpointRecord>{};
  CheckpointRecord c;
  KIV_TRY_ASSIGN(c.id, events::get_ulid(row, 0));
  KIV_TRY_ASSIGN(c.session_id, events::get_ulid(row, 1));
  KIV_TRY_ASSIGN(c.project_revision, row.get_uint64(2));
  KIV_TRY_ASSIGN(c.context_hash, row.get_text(3));
  KIV_TRY_ASSIGN(c.digest, row.get_text(4));
  KIV_TRY_ASSIGN(c.next_action, row.get_text(5));
  KIV_TRY_ASSIGN(c.open_loops, string_list_column(row, 6));
  KIV_TRY_ASSIGN(c.changed_entities, string_list_column(row, 7));
  KIV_TRY_ASSIGN(c.revision, row.get_uint64(8));
  KIV_TRY_ASSIGN(c.created_at, row.get_int64(9));
  return std::optional<CheckpointRecord>(std::move(c));
}

core::Result<CheckpointRecord> get_checkpoint(sqlite::Connection& connection, const std::string& project_id,
                                              const std::string& checkpoint_id) {
  KIV_TRY_ASSIGN(
      sqlite::Statement row,
      connection.query("SELECT c.id,c.session_id,c.project_revision,c.context_hash,c.digest,c.next_action,"
                       "c.open_loops_json,c.changed_entities_json,c.revision,c.created_at FROM checkpoints c "
                       "JOIN sessions s ON s.id=c.session_id WHERE s.project_id=?1 AND c.id=?2",
                       project_id, checkpoint_id));
  KIV_TRY_ASSIGN(std::optional<CheckpointRecord> found, query_checkpoint_rows(row));
  if (!found) return core::fail(core::Error::not_found(fmt::format("checkpoint {}", checkpoint_id)));
  return std::move(*found);
}

}  // namespace kiv::store::sessions
