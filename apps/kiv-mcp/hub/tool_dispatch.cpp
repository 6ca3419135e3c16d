#include "kiv-mcp/hub/tool_dispatch.hpp"

#include "kiv-mcp/tools/tool_table.hpp"

namespace kiv::mcp::hub {

const RoutedModule* routed_module(const RoutedOperations& ops, tools::Route route) {
  switch (route) {
    case tools::Route::Session:
      return &ops.session;
    case tools::Route::Waiting:
      return &ops.waiting;
    case tools::Route::Compaction:
      return &ops.compaction;
    case tools::Route::Project:
      return &ops.project;
    case tools::Route::Change:
      return &ops.change;
    case tools::Route::Receipt:
      return &ops.receipt;
    case tools::Route::Workstream:
    case tools::Route::Registry:
      return nullptr;
  }
  return nullptr;
}

const RowFacts* routed_row(const RoutedOperations& ops, const tools::CalledTool& tool) {
  const RoutedModule* module = tool.row ? routed_module(ops, tool.route()) : nullptr;
  return module && module->row ? module->row(tool.row->operation) : nullptr;
}

core::Result<ToolResult> dispatch_tool(const RoutedOperations& ops, const tools::CalledTool& tool,
                                       const Path& root, std::string_view client_id, core::Json arguments,
                                       Identified identified) {
  const RoutedModule* module = routed_module(ops, tool.route());
  if (!module) module = &ops.project;
  return module->run(root, tool, std::move(arguments), client_id, identified);
}

}  // namespace kiv::mcp::hub
