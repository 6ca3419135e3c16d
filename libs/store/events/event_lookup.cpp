/*
 * Reads single events through the same row layout that the insert uses. get_event runs the query
 * and withholds the nonce, and the other two functions end in it, so no record leaves here with
 * the nonce of an execution event. find_work_event only picks an id; load_selected_event checks
 * that id and loads the row.
 */
#include "store/events/event_lookup.hpp"

#include <fmt/format.h>

#include "core/ulid.hpp"
#include "store/events/withheld_nonce.hpp"

namespace kiv::store::events {

core::Result<EventRecord> get_event(sqlite::Connection& connection, const std::string& project_id,
                                    const std::string& event_id) {
  // Built once, on the first call. The select list comes from the layout that reads the row, so
  // columns and members stay in step.
  static const std::string kSelect =
      fmt::format("SELECT {} FROM events WHERE project_id=?1 AND id=?2", event_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kSelect, project_id, event_id));
  KIV_TRY_ASSIGN(std::optional<EventRecord> found, event_row().read_first(row));
  // The query matches project and id together, so an event of another project is reported exactly
  // like a missing one.
  if (!found) return core::fail(core::Error::not_found(fmt::format("event {}", event_id)));
  withhold_execution_nonce(found->event_type, found->payload);
  return std::move(*found);
}

core::Result<std::optional<EventRecord>> load_selected_event(sqlite::Connection& connection,
                                                             const std::string& project_id,
                                                             const std::optional<std::string>& event_id,
                                                             std::string_view invalid_identity_message) {
  if (!event_id) return std::optional<EventRecord>{};
  if (!core::ulid::is_valid(*event_id))
    return core::fail(core::Error::storage(std::string(invalid_identity_message)));
  KIV_TRY_ASSIGN(EventRecord event, get_event(connection, project_id, *event_id));
  return std::optional<EventRecord>(std::move(event));
}

core::Result<std::optional<EventRecord>> find_work_event(sqlite::Connection& connection,
                                                         const std::string& project_id,
                                                         const std::string& work_item_id,
                                                         const std::optional<std::string>& branch_id,
                                                         const std::string& event_type) {
  // The unary plus keeps SQLite from using an index for the project term, leaving the other terms
  // to choose it. IS matches NULL with NULL, where = would find no event recorded without a
  // branch.
  KIV_TRY_ASSIGN(std::optional<std::string> id,
                 connection.query_optional_value<std::string>(
                     "SELECT id FROM events WHERE +project_id=?1 AND work_item_id=?2 AND branch_id IS ?3 AND "
                     "event_type=?4 ORDER BY project_revision DESC,created_at DESC,id DESC LIMIT 1",
                     project_id, work_item_id, branch_id, event_type));
  return load_selected_event(connection, project_id, id, "invalid work event identity");
}

}  // namespace kiv::store::events
