/*
 * Builds events, and turns a finished record into a row of the events table. append_event
 * validates the record, converts its revision for SQLite and binds the members in the order of
 * event_row, the layout that reads use too. It opens no transaction of its own, so whether the row
 * stays is decided by the caller's.
 */
#include "store/events/events.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "core/event_payload/payloads.hpp"
#include "core/event_payload/validation.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::store::events {
namespace {

core::Error revision_range_error() {
  return core::Error::invalid_input(std::string(kRevisionRangeRule));
}

}  // namespace

NewEvent new_event(std::string event_type, std::string summary) {
  NewEvent event;
  event.event_type = std::move(event_type);
  event.summary = std::move(summary);
  return event;
}

// The importance changes from enum to its name here, because NewEvent and the table hold it as
// text.
NewEvent new_event(core::event_payload::BuiltinEvent event) {
  NewEvent out;
  out.event_type = std::move(event.event_type);
  out.importance = std::string(core::codec::enum_name(event.importance));
  out.summary = std::move(event.summary);
  out.payload = std::move(event.payload);
  return out;
}

void tag_mcp_operation(const std::optional<std::string>& operation_id, core::Json& payload) {
  if (operation_id && payload.is_object()) payload["mcp_operation_id"] = *operation_id;
}

core::Result<int64_t> revision_to_sql(uint64_t revision) {
  // Compared while still unsigned: 9223372036854775807 passes and 9223372036854775808 is refused,
  // where a bare cast would turn it into a negative number.
  if (revision > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return core::fail(revision_range_error());
  return static_cast<int64_t>(revision);
}

// The order matters: append_event takes its column list from here but binds its values by
// position. A column added or moved here needs the same change in the placeholders and arguments
// there.
KIV_ROW_LAYOUT(EventRecord, event_row, column<&R::id, AsUlid>(), column<&R::project_id, AsUlid>(),
               column<&R::work_item_id, AsUlid>(), column<&R::session_id, AsUlid>(),
               column<&R::branch_id, AsUlid>(), column<&R::event_type>(), column<&R::importance>(),
               column<&R::summary>(), column<&R::payload, JsonText>("payload_json"),
               column<&R::project_revision>(), column<&R::created_at>());

core::Result<EventRecord> append_event(sqlite::Connection& connection, EventRecord record) {
  // Validation also yields the payload's text, and that text is what gets stored.
  KIV_TRY_ASSIGN(std::string payload_text,
                 core::event_payload::validate_new_event(record.event_type, record.importance, record.summary,
                                                         record.payload));
  KIV_TRY_ASSIGN(int64_t revision, revision_to_sql(record.project_revision));
  static const std::string kInsert = fmt::format(
      "INSERT INTO events({}) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)", event_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement insert,
                 connection.query(kInsert, record.id, record.project_id, record.work_item_id,
                                  record.session_id, record.branch_id, record.event_type, record.importance,
                                  record.summary, payload_text, revision, record.created_at));
  KIV_TRY_ASSIGN(bool row, insert.step());
  if (row) return core::fail(core::Error::storage("event insert returned rows"));
  return record;
}

}  // namespace kiv::store::events
