#include "kiv-mcp/schema/workstream_tool.hpp"

#include <utility>

namespace kiv::mcp::schema {

Tool workstream_tool() {
  Json properties = object_of({
      {"project", string_property()},
      {"protocol_version", object_of({{"type", "integer"}, {"const", 1}})},
      {"action",
       string_enum({"capabilities", "list", "context", "catalog", "search", "object", "events", "recovery"})},
      {"workstream", ulid_property()},
      {"work", string_property()},
      {"session", ulid_property()},
      {"args", object_of({{"type", "object"},
                          {"description", "Action-specific fields; use capabilities for schemas."}})},
  });
  return operation_tool(
      tools::Operation::Workstream,
      "Shared-service scoped reads. Start with capabilities, then list authorized scopes or bind "
      "work/session. Unsupported writes are rejected. Grants come from the operator, never from "
      "tool arguments.",
      object_schema(std::move(properties), {"project", "protocol_version", "action"}), false);
}

}  // namespace kiv::mcp::schema
