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

// A module's run of a checked call. `identified` is the identified write the
// call runs for, whose id every event of the run carries; null for any other call.
using Identified = const store::events::McpOperationContext*;
using RoutedRun = std::function<core::Result<ToolResult>(const Path& root, const tools::CalledTool& tool,
                                                         core::Json arguments, Identified identified)>;
using RoutedClientRun = std::function<core::Result<ToolResult>(
    const Path& root, const tools::CalledTool& tool, core::Json arguments, std::string_view client_id,
    Identified identified)>;

struct RoutedOperations {
  RoutedClientRun run_session_tool;
  RoutedClientRun run_waiting_tool;
  RoutedRun run_compaction_tool;
  RoutedRun run_project_tool;
};

// The entry of every call that is not an identified write.
core::Result<ToolResult> dispatch_tool(const RoutedOperations& ops, const tools::CalledTool& tool,
                                       const Path& root, std::string_view client_id, core::Json arguments);

// The entry of identified writes: the run is handed the operation, so the
// events it appends are correlated with it.
core::Result<ToolResult> dispatch_identified_tool(const RoutedOperations& ops,
                                                  const store::events::McpOperationContext& context,
                                                  const tools::CalledTool& tool, const Path& root,
                                                  std::string_view client_id, core::Json arguments);

}  // namespace kiv::mcp::hub
