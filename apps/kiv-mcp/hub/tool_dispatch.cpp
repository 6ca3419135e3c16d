#include "kiv-mcp/hub/tool_dispatch.hpp"

#include "kiv-mcp/lifecycle/session_tools.hpp"
#include "kiv-mcp/operations/compaction_tool.hpp"
#include "kiv-mcp/operations/project_tools.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "kiv-mcp/waiting/waiting_tools.hpp"

namespace kiv::mcp::hub {

RoutedOperations built_routed_operations() {
  return RoutedOperations{lifecycle::run_session_tool, waiting::run_waiting_tool,
                          operations::run_compaction_tool, operations::run_project_tool};
}

core::Result<ToolResult> dispatch_tool(const RoutedOperations& ops, std::string_view tool, const Path& root,
                                       std::string_view client_id, core::Json arguments) {
  // The executor hands the change, receipt and workstream tools to their
  // modules itself; here they, like unknown names, reach the project module.
  switch (tools::route_of(tool)) {
    case tools::Route::Session:
      return ops.run_session_tool(root, tool, std::move(arguments), client_id);
    case tools::Route::Waiting:
      return ops.run_waiting_tool(root, tool, std::move(arguments), client_id);
    case tools::Route::Compaction:
      return ops.run_compaction_tool(root, tool, std::move(arguments));
    default:
      break;
  }
  return ops.run_project_tool(root, tool, std::move(arguments));
}

core::Result<ToolResult> dispatch_identified_tool(const RoutedOperations& ops,
                                                  store::events::McpOperationContext context,
                                                  std::string_view tool, const Path& root,
                                                  std::string_view client_id, core::Json arguments) {
  store::events::ScopedMcpOperation scoped(std::move(context));
  return dispatch_tool(ops, tool, root, client_id, std::move(arguments));
}

}  // namespace kiv::mcp::hub
