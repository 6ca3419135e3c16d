/*
 * Pairs the Workstream operation with its description and the input schema generated from its
 * record; both calls must name the same operation for the arguments to fit.
 */
#include "kiv-mcp/schema/workstream_tool.hpp"

#include <utility>

#include "kiv-mcp/schema/tool_inputs.hpp"

namespace kiv::mcp::schema {

Tool workstream_tool() {
  return operation_tool(
      tools::Operation::Workstream,
      "Shared-service scoped reads. Start with capabilities, then list authorized scopes or bind "
      "work/session. Unsupported writes are rejected. Grants come from the operator, never from "
      "tool arguments.",
      generated_input_schema(tools::Operation::Workstream), false);
}

}  // namespace kiv::mcp::schema
