/*
 * Fills the tables through which the dispatcher and the executor reach the tool modules. Most
 * routed entries pair a run function with the lookup of its module's rows, and two small templates
 * adapt run functions whose parameters differ from the common signature. The executor's services
 * are plain functions except for the identified write, which is wrapped here to check the tool
 * first.
 */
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

namespace kiv::mcp::program {
namespace {

using core::Json;
using hub::Identified;
using hub::Path;

// A module whose run takes no client.
template <auto Run>
core::Result<hub::ToolResult> without_client(const Path& root, const tools::CalledTool& tool, Json arguments,
                                             std::string_view, Identified identified) {
  // Run is a template argument, so each use becomes a plain function of the common signature with
  // nothing to capture. The client is dropped here.
  return Run(root, tool, std::move(arguments), identified);
}

// A module that keeps receipts of its own and so is never run for an identified write.
template <auto Run>
core::Result<hub::ToolResult> own_receipts(const Path& root, const tools::CalledTool& tool, Json arguments,
                                           std::string_view client, Identified) {
  // The identified write is dropped here, so a context passed to such a module would have no
  // effect on its run.
  return Run(root, tool, std::move(arguments), client);
}

}  // namespace

hub::RoutedOperations built_routed_operations() {
  hub::RoutedOperations ops;
  ops.session = {lifecycle::run_session_tool, lifecycle::session_tool_row};
  ops.waiting = {waiting::run_waiting_tool, waiting::waiting_tool_row};
  ops.compaction = {without_client<operations::run_compaction_tool>, operations::compaction_tool_row};
  ops.project = {without_client<operations::run_project_tool>, operations::project_tool_row};
  ops.change = {own_receipts<changes::run_change_tool>, changes::change_tool_row};
  ops.receipt = {own_receipts<requests::run_receipt_tool>, requests::receipt_tool_row};
  // The workstream tool is set as a bare function, with no row lookup beside it.
  ops.run_workstream_tool = workstreams::run_workstream_tool;
  return ops;
}

hub::ExecutorServices built_executor_services() {
  hub::ExecutorServices services;
  services.read_project_id = hub::store_project_id_reader();
  services.project_uses_workstreams = workstreams::open_scoped_store;
  services.replay_or_reject = requests::replay_or_reject;
  // The row is tested for null before it is dereferenced. Both refusals return before the request
  // id is handed on.
  services.run_identified_write = [](const Path& root, std::string_view client_id,
                                     std::string_view request_id, const tools::CalledTool& tool,
                                     std::string_view fingerprint, Json arguments,
                                     const hub::IdentifiedRun& run) -> core::Result<hub::ToolResult> {
    // A request of a tool its module does not run to its end stays unused rather than recording a refusal.
    if (!tool.row || !tools::is_dispatched_write(*tool.row))
      return core::fail(core::Error::unsupported_op(std::string(tool.name)));
    // The context is this lambda's own copy and run receives its address, so the pointer is valid
    // only until run returns. The arguments run gets are those handed to dispatch, not the ones
    // first received.
    auto dispatch = [&](store::events::McpOperationContext context, Json changed) {
      return run(&context, std::move(changed));
    };
    // The original arguments are moved away here, and dispatch holds run by reference, so dispatch
    // must not be kept beyond this call.
    return requests::run_identified_write(root, client_id, request_id, tool, fingerprint,
                                          std::move(arguments), dispatch);
  };
  services.resolve_conversation_binding = lifecycle::resolve_conversation_binding;
  services.ensure_not_waiting = waiting::ensure_project_session_not_waiting;
  services.stale_write_refusal = requests::stale_revision_refusal;
  return services;
}

hub::ToolOperations built_tool_operations() {
  return hub::ToolOperations{built_routed_operations(), built_executor_services()};
}

}  // namespace kiv::mcp::program
