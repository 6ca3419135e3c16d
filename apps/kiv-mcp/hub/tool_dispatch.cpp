/*
 * Hands a checked tool call to the operation module that its route names and returns that module's
 * result unchanged. Both entry points share one routing function and differ only in the operation
 * context: a plain call passes null, an identified one the address of its context.
 */
#include "kiv-mcp/hub/tool_dispatch.hpp"

#include "kiv-mcp/tools/tool_table.hpp"

namespace kiv::mcp::hub {

namespace {

// The arguments are moved into exactly one handler, since each path through the switch ends in a
// single call.
core::Result<ToolResult> route(const RoutedOperations& ops, const tools::CalledTool& tool, const Path& root,
                               std::string_view client_id, core::Json arguments, Identified identified) {
  switch (tool.route()) {
    case tools::Route::Session:
      return ops.run_session_tool(root, tool, std::move(arguments), client_id, identified);
    case tools::Route::Waiting:
      return ops.run_waiting_tool(root, tool, std::move(arguments), client_id, identified);
    case tools::Route::Compaction:
      return ops.run_compaction_tool(root, tool, std::move(arguments), identified);
    case tools::Route::Project:
    // The executor hands the change, receipt and workstream tools to their modules itself, and the admission
    // answers the project catalogue; here they, like unknown names, reach the project module, which refuses
    // them.
    case tools::Route::Change:
    // The switch has no default label, so a compiler that checks enumerations can report a route
    // added later without a case here.
    case tools::Route::Receipt:
    case tools::Route::Workstream:
    case tools::Route::Registry:
      break;
  }
  return ops.run_project_tool(root, tool, std::move(arguments), identified);
}

}  // namespace

core::Result<ToolResult> dispatch_tool(const RoutedOperations& ops, const tools::CalledTool& tool,
                                       const Path& root, std::string_view client_id, core::Json arguments) {
  return route(ops, tool, root, client_id, std::move(arguments), nullptr);
}

core::Result<ToolResult> dispatch_identified_tool(const RoutedOperations& ops,
                                                  const store::events::McpOperationContext& context,
                                                  const tools::CalledTool& tool, const Path& root,
                                                  std::string_view client_id, core::Json arguments) {
  // The context is passed by address and not copied, so it has to stay alive until the handler
  // returns.
  return route(ops, tool, root, client_id, std::move(arguments), &context);
}

}  // namespace kiv::mcp::hub
