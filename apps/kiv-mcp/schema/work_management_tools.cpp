/*
 * Builds the catalogue entries of the work management tools by pairing each operation with its
 * description and the input schema generated from its record. Each builder names its operation
 * twice, for the entry and for the schema, and the two must agree or a tool would publish
 * another's arguments. The list function appends the entries in the order of their `listed` places
 * in kTools, 21 to 24.
 */
#include "kiv-mcp/schema/work_management_tools.hpp"

#include <utility>

#include "kiv-mcp/schema/tool_inputs.hpp"

namespace kiv::mcp::schema {
namespace {

Tool assess_tool() {
  return operation_tool(
      tools::Operation::WorkAssess,
      "Assess management from contracts and attributed observations. Unknowns stay unknown; no "
      "execution grant or completion-policy change.",
      generated_input_schema(tools::Operation::WorkAssess), false);
}

Tool manage_tool() {
  return operation_tool(
      tools::Operation::WorkManage,
      "Record attributed management observations for the current contract/session and stable key. "
      "Continuous management never automatically downgrades.",
      generated_input_schema(tools::Operation::WorkManage), false);
}

Tool prepare_tool() {
  return operation_tool(
      tools::Operation::WorkPrepare,
      "Prepare readiness and required context. Consume context before checkpointing; no claim or "
      "completion-policy change.",
      generated_input_schema(tools::Operation::WorkPrepare), false);
}

Tool completion_prepare_tool() {
  return operation_tool(
      tools::Operation::WorkPrepareCompletion,
      "Validate actual report bytes and current acceptance coverage; derive hash/evidence mapping. No "
      "verification execution or completion. Level is caller asserted.",
      generated_input_schema(tools::Operation::WorkPrepareCompletion), false);
}

}  // namespace

std::vector<Tool> work_management_tools() {
  std::vector<Tool> tools;
  // One slot for each entry appended below, so that no append reallocates; a count too low would
  // cost a reallocation, not an entry.
  tools.reserve(4);
  tools.push_back(assess_tool());
  tools.push_back(manage_tool());
  tools.push_back(prepare_tool());
  tools.push_back(completion_prepare_tool());
  return tools;
}

}  // namespace kiv::mcp::schema
