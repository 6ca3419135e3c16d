// Events of the append-only log: the event a write intends to append
// (NewEvent), the row it becomes (EventRecord), the one insert (append_event),
// the tagging of events with the MCP operation that appends them, and the row layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/event_payload/importance.hpp"
#include "core/json/value.hpp"
#include "core/ulid.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sqlite/connection.hpp"
#include "store/sqlite/row.hpp"
#include "store/sqlite/statement.hpp"

namespace kiv::core::event_payload {
struct BuiltinEvent;
}  // namespace kiv::core::event_payload

namespace kiv::store::events {

struct NewEvent {
  std::string event_type;
  std::string importance{core::event_payload::kDefaultImportance};
  std::string summary;
  core::Json payload = core::Json::object();
  std::optional<std::string> work_item_id;
  std::optional<std::string> session_id;
  std::optional<std::string> branch_id;
  // The identified MCP operation whose run appends the event, stored in its
  // payload as "mcp_operation_id".
  std::optional<std::string> mcp_operation_id;
};

struct EventRecord {
  std::string id;
  std::string project_id;
  std::optional<std::string> work_item_id;
  std::optional<std::string> session_id;
  std::optional<std::string> branch_id;
  std::string event_type;
  std::string importance;
  std::string summary;
  core::Json payload;
  uint64_t project_revision = 0;
  int64_t created_at = 0;
};

// An event of the default importance, an empty object payload and no bindings.
NewEvent new_event(std::string event_type, std::string summary);

// The event of a built-in type from its typed payload (core/event_payload/payloads.hpp): how
// the runtime's own producers build events, rather than by hand-built JSON. No bindings.
NewEvent new_event(core::event_payload::BuiltinEvent event);

using opening::McpOperationContext;

// Puts the operation's id into `payload` as "mcp_operation_id" (replacing any
// value); nothing without one. The write discipline does it for the event it
// appends; a step that appends more events in the same transaction does it
// for each, with the id of the event it completes. `payload` must be an object.
void tag_mcp_operation(const std::optional<std::string>& operation_id, core::Json& payload);

// Revisions are unsigned in the domain and signed 64-bit in SQLite:
// InvalidInput kRevisionRangeRule past it.
core::Result<int64_t> revision_to_sql(uint64_t revision);
inline constexpr std::string_view kRevisionRangeRule = "revision exceeds SQLite integer range";

// Inserts one complete event on a connection inside a write transaction,
// after validating it. Returns the record as stored.
core::Result<EventRecord> append_event(sqlite::Connection& connection, EventRecord record);

// The `events` columns and the members they fill, in record order; the one
// insert writes the same columns.
const sqlite::RowLayout<EventRecord>& event_row();

}  // namespace kiv::store::events
