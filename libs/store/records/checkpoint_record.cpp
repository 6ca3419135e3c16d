/*
 * Ties rows of the checkpoints table to records and gives the same record its JSON form. The row
 * layout supplies the select list of a load and then reads the result, so the columns asked for
 * and the members filled come from one list.
 */
#include "store/records/checkpoint_record.hpp"

#include <fmt/format.h>

#include "core/codec/record_layout.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::store::records {

// Both lists are kept as JSON text in columns not named after their members, so these two columns
// are named explicitly.
KIV_ROW_LAYOUT(CheckpointRecord, checkpoint_row, column<&R::id, AsUlid>(), column<&R::session_id, AsUlid>(),
               column<&R::project_revision>(), column<&R::context_hash>(), column<&R::digest>(),
               column<&R::next_action>(), column<&R::open_loops, JsonText>("open_loops_json"),
               column<&R::changed_entities, JsonText>("changed_entities_json"), column<&R::revision>(),
               column<&R::created_at>());

core::Result<CheckpointRecord> get_checkpoint(sqlite::Connection& connection, const std::string& project_id,
                                              const std::string& checkpoint_id) {
  // Checkpoints carry no project column; they belong to the project of their session.
  static const std::string kSelect = fmt::format(
      "SELECT {} FROM checkpoints c JOIN sessions s ON s.id=c.session_id WHERE s.project_id=?1 AND c.id=?2",
      checkpoint_row().select_list("c"));
  // Argument order matters: project_id binds to ?1 and checkpoint_id to ?2. Both are strings, so a
  // swap would still compile.
  KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kSelect, project_id, checkpoint_id));
  KIV_TRY_ASSIGN(std::optional<CheckpointRecord> found, checkpoint_row().read_first(row));
  // A checkpoint whose session belongs to another project yields no row either, so it gets the
  // same error as an unknown id.
  if (!found) return core::fail(core::Error::not_found(fmt::format("checkpoint {}", checkpoint_id)));
  return std::move(*found);
}

}  // namespace kiv::store::records

namespace kiv::core::codec {
// The one JSON form of a saved checkpoint.
KIV_RECORD_LAYOUT(store::records::CheckpointRecord,
                  .fields = {field<&R::id, AsUlid>(), field<&R::session_id, AsUlid>(),
                             field<&R::project_revision>(), field<&R::context_hash>(), field<&R::digest>(),
                             field<&R::next_action>(), field<&R::open_loops>(), field<&R::changed_entities>(),
                             field<&R::revision>(), field<&R::created_at>()});
}  // namespace kiv::core::codec
