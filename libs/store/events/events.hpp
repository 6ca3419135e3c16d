// Events of the append-only log: the event a write intends to append
// (NewEvent), the row it becomes (EventRecord), the one insert (append_event),
// the tagging of events with the running MCP operation, and the row layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/event_payload/importance.hpp"
#include "core/json/value.hpp"
#include "core/ulid.hpp"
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

// The identified MCP tool operation running on this thread. While set, every
// event appended on the thread for the same project carries "mcp_operation_id".
struct McpOperationContext {
  std::string project_id;
  std::string operation_id;
};

// Sets the thread's operation context for its lifetime and restores the previous one after.
class ScopedMcpOperation {
 public:
  explicit ScopedMcpOperation(McpOperationContext context);
  ~ScopedMcpOperation();
  ScopedMcpOperation(const ScopedMcpOperation&) = delete;
  ScopedMcpOperation& operator=(const ScopedMcpOperation&) = delete;

 private:
  std::optional<McpOperationContext> previous_;
};

std::optional<McpOperationContext> current_mcp_operation();

// Adds "mcp_operation_id" (replacing any value) when the thread's context is
// set for `project_id`. `payload` must be a JSON object.
void attach_mcp_operation_id(const std::string& project_id, core::Json& payload);

// Revisions are unsigned in the domain and signed 64-bit in SQLite.
core::Result<int64_t> revision_to_sql(uint64_t revision);

// Inserts one complete event on a connection inside a write transaction,
// after tagging and validating it. Returns the record as stored.
core::Result<EventRecord> append_event(sqlite::Connection& connection, EventRecord record);

// The `events` columns and the members they fill, in record order; the one
// insert writes the same columns.
const sqlite::RowLayout<EventRecord>& event_row();

}  // namespace kiv::store::events
