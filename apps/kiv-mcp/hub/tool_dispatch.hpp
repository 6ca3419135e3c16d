// Routing of a checked tool call to the operation module that runs it,
// chosen by the tool table's route: session lifecycle, waits and replies,
// compaction, changes, receipts, and the project tools for every other name.
#pragma once

#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"
#include "kiv-mcp/hub/tool_rows.hpp"
#include "kiv-mcp/tools/tool_table.hpp"

namespace kiv::mcp::hub {

// The module of the tool's route; null for the tools that run through no
// module (the workstream tool, which the executor runs, and the project
// catalogue, which the admission answers).
const RoutedModule* routed_module(const RoutedOperations& ops, tools::Route route);

// The tool's row in the module of its route; null when it has none.
const RowFacts* routed_row(const RoutedOperations& ops, const tools::CalledTool& tool);

// The entry of every call: `identified` is the identified write it runs for,
// whose events are correlated with it; null for any other call. A tool of no
// module, like an unknown name, reaches the project module, which refuses it.
core::Result<ToolResult> dispatch_tool(const RoutedOperations& ops, const tools::CalledTool& tool,
                                       const Path& root, std::string_view client_id, core::Json arguments,
                                       Identified identified = nullptr);

}  // namespace kiv::mcp::hub
