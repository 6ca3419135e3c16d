// Routing of a checked tool call to the operation module that runs it,
// chosen by the tool table's route: session lifecycle, waits and replies,
// compaction, and the project tools for every other name.
#pragma once

#include <functional>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "store/events/events.hpp"

namespace kiv::mcp::hub {

struct RoutedOperations {
  ClientToolRun run_session_tool;
  ClientToolRun run_waiting_tool;
  ToolRun run_compaction_tool;
  ToolRun run_project_tool;
};

// The entry of every call that is not an identified write.
core::Result<ToolResult> dispatch_tool(const RoutedOperations& ops, const tools::CalledTool& tool,
                                       const Path& root, std::string_view client_id, core::Json arguments);

// The entry of identified writes: the thread's operation context is set for
// the run, so the events it appends are correlated with the operation, and
// restored afterwards whatever the outcome.
core::Result<ToolResult> dispatch_identified_tool(const RoutedOperations& ops,
                                                  store::events::McpOperationContext context,
                                                  const tools::CalledTool& tool, const Path& root,
                                                  std::string_view client_id, core::Json arguments);

}  // namespace kiv::mcp::hub
