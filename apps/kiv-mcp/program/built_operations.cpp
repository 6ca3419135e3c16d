#include "kiv-mcp/program/built_operations.hpp"

#include <utility>

#include "kiv-mcp/changes/change_tools.hpp"
#include "kiv-mcp/lifecycle/conversation_binding.hpp"
#include "kiv-mcp/lifecycle/session_tools.hpp"
#include "kiv-mcp/operations/compaction_tool.hpp"
#include "kiv-mcp/operations/project_tools.hpp"
#include "kiv-mcp/requests/identified_writes.hpp"
#include "kiv-mcp/requests/operation_tools.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "kiv-mcp/waiting/waiting_tools.hpp"
#include "kiv-mcp/workstreams/workstream_tool.hpp"
#include "runtime/response_view/response_view.hpp"

namespace kiv::mcp::program {
namespace {

using hub::Path;

core::Error not_built(std::string_view name) {
  return core::Error::unsupported_op(std::string(name));
}

// A write its module runs to its end; an identified write of any other tool is
// refused before it leaves receipts.
bool is_built_write(const tools::CalledTool& tool) {
  return tool.row && tools::is_dispatched_write(*tool.row);
}

}  // namespace

hub::RoutedOperations built_routed_operations() {
  return hub::RoutedOperations{lifecycle::run_session_tool, waiting::run_waiting_tool,
                               operations::run_compaction_tool, operations::run_project_tool};
}

hub::ToolOperations built_tool_operations() {
  hub::ToolOperations ops;
  ops.read_project_id = hub::store_project_id_reader();
  ops.run_workstream_tool = workstreams::run_workstream_tool;
  ops.project_uses_workstreams = workstreams::open_scoped_store;
  ops.run_change_tool = changes::run_change_tool;
  ops.inspect_operation = requests::inspect_operation;
  ops.recover_operation = requests::recover_operation;
  ops.replay_or_reject = requests::replay_or_reject;
  ops.resolve_conversation_binding = lifecycle::resolve_conversation_binding;
  ops.ensure_not_waiting = waiting::ensure_project_session_not_waiting;
  const hub::RoutedOperations routed = built_routed_operations();
  ops.dispatch_tool = [routed](const tools::CalledTool& tool, const Path& root, std::string_view client_id,
                               core::Json arguments) {
    return hub::dispatch_tool(routed, tool, root, client_id, std::move(arguments));
  };
  ops.run_identified_write = [routed](const Path& root, std::string_view client_id,
                                      std::string_view request_id, const tools::CalledTool& tool,
                                      const core::Json&,
                                      core::Json arguments) -> core::Result<hub::ToolResult> {
    // A request of a tool not built yet stays unused rather than recording a refusal.
    if (!is_built_write(tool)) return core::fail(not_built(tool.name));
    auto dispatch = [&](store::events::McpOperationContext context, core::Json changed) {
      return hub::dispatch_identified_tool(routed, context, tool, root, client_id, std::move(changed));
    };
    return requests::run_identified_write(root, client_id, request_id, tool, std::move(arguments), dispatch);
  };
  ops.check_write_arguments = check_write_arguments;
  ops.shape_response_view = [](const core::Json& structured) -> core::Result<core::Json> {
    return runtime::response_view::shape_response_view(structured);
  };
  return ops;
}

const hub::RowFacts* built_tool_row(const tools::ToolRow& tool) {
  switch (tool.route) {
    case tools::Route::Project:
      return operations::project_tool_row(tool.operation);
    case tools::Route::Session:
      return lifecycle::session_tool_row(tool.operation);
    case tools::Route::Waiting:
      return waiting::waiting_tool_row(tool.operation);
    case tools::Route::Compaction:
      return operations::compaction_tool_row(tool.operation);
    case tools::Route::Change:
      return changes::change_tool_row(tool.operation);
    case tools::Route::Receipt:
      return requests::receipt_tool_row(tool.operation);
    case tools::Route::Workstream:
    case tools::Route::Registry:
      return nullptr;  // answered by the executor and the admission themselves, through no row
  }
  return nullptr;
}

runtime::operations::HandlerId built_tool_handler(runtime::operations::Operation operation) {
  const tools::ToolRow* tool = tools::find_tool(runtime::operations::tool_name(operation));
  const hub::RowFacts* row = tool ? built_tool_row(*tool) : nullptr;
  return row ? row->handler : nullptr;
}

core::Status check_write_arguments(const tools::CalledTool& tool, const core::Json& arguments) {
  const hub::RowFacts* row = tool.row ? built_tool_row(*tool.row) : nullptr;
  // A tool without a reader here is no write its module runs: its road refuses it after.
  if (!row || !row->read_arguments) return {};
  return row->read_arguments(arguments);
}

}  // namespace kiv::mcp::program
