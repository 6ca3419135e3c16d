#include "kiv-mcp/hub/tool_dispatch.hpp"

#include "kiv-mcp/lifecycle/session_tools.hpp"
#include "kiv-mcp/operations/compaction_tool.hpp"
#include "kiv-mcp/operations/project_tools.hpp"
#include "kiv-mcp/waiting/waiting_tools.hpp"

namespace kiv::mcp::hub {

RoutedOperations built_routed_operations() {
  return RoutedOperations{lifecycle::run_session_tool, waiting::run_waiting_tool,
                          operations::run_compaction_tool, operations::run_project_tool};
}

Route route_of(std::string_view tool) {
  if (tool == "kiv_session_wait" || tool == "kiv_session_reply" || tool == "kiv_source_reindex")
    return Route::Waiting;
  if (tool == "kiv_compaction_observe" || tool == "kiv_compaction_get" || tool == "kiv_compaction_defer")
    return Route::Compaction;
  if (tool == "kiv_session_start" || tool == "kiv_session_get" || tool == "kiv_session_list" ||
      tool == "kiv_session_checkpoint" || tool == "kiv_session_end" || tool == "kiv_session_resume" ||
      tool == "kiv_session_claim")
    return Route::Session;
  return Route::Project;
}

core::Result<ToolResult> dispatch_tool(const RoutedOperations& ops, std::string_view tool, const Path& root,
                                       std::string_view client_id, core::Json arguments) {
  switch (route_of(tool)) {
    case Route::Session:
      return ops.run_session_tool(root, tool, std::move(arguments), client_id);
    case Route::Waiting:
      return ops.run_waiting_tool(root, tool, std::move(arguments), client_id);
    case Route::Compaction:
      return ops.run_compaction_tool(root, tool, std::move(arguments));
    case Route::Project:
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
