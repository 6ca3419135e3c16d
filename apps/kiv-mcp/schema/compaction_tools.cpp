/*
 * Builds the records of the three compaction tools. Each builder pairs a fixed description with an
 * input schema obtained from generated_input_schema for the same operation, and compaction_tools
 * gathers the results.
 */
#include "kiv-mcp/schema/compaction_tools.hpp"

#include <utility>

#include "kiv-mcp/schema/tool_inputs.hpp"

namespace kiv::mcp::schema {
namespace {

Tool observe_tool() {
  // The operation is named twice, for the record and for its schema. Both must agree, or the tool
  // would announce another operation's arguments; the same holds for the two builders below.
  return operation_tool(tools::Operation::SessionCompactionObserve,
                        "Record completed native compaction: stable ID, increasing sequence, actual request "
                        "usage/capacity; omit unknowns. One action; no session switch or compaction disable.",
                        generated_input_schema(tools::Operation::SessionCompactionObserve), false);
}

Tool compaction_get_tool() {
  return operation_tool(
      tools::Operation::SessionCompactionInspect,
      "Read latest compaction action. include_observation adds measurements/costs. Runtime-only; "
      "source freshness is not verified.",
      generated_input_schema(tools::Operation::SessionCompactionInspect), false);
}

Tool defer_tool() {
  return operation_tool(
      tools::Operation::SessionCompactionDefer,
      "After user postponement, defer the latest observation until next compaction. No permission "
      "grant or session switch.",
      generated_input_schema(tools::Operation::SessionCompactionDefer), false);
}

}  // namespace

std::vector<Tool> compaction_tools() {
  std::vector<Tool> tools;
  tools.reserve(3);
  // The catalogue test expects observe, get and defer in this order, as the last three tools.
  tools.push_back(observe_tool());
  tools.push_back(compaction_get_tool());
  tools.push_back(defer_tool());
  return tools;
}

}  // namespace kiv::mcp::schema
