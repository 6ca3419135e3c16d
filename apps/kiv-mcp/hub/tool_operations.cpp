#include "kiv-mcp/hub/tool_operations.hpp"

#include "kiv-mcp/hub/tool_dispatch.hpp"

namespace kiv::mcp::hub {
namespace {

core::Error not_built(std::string_view name) {
  return core::Error::unsupported_op(std::string(name));
}

}  // namespace

ToolResult ToolResult::of_object(core::Json object, bool is_error) {
  ToolResult result;
  result.content.push_back(core::Json{{"type", "text"}, {"text", core::json::compact(object)}});
  result.structured_content = std::move(object);
  result.is_error = is_error;
  return result;
}

core::Json ToolResult::to_json() const {
  core::Json out = core::Json::object();
  out["content"] = content;
  if (structured_content) out["structuredContent"] = *structured_content;
  out["isError"] = is_error;
  return out;
}

ToolOperations built_tool_operations() {
  ToolOperations ops;
  ops.read_project_id = store_project_id_reader();
  ops.run_workstream_tool = [](const Path&, const std::string&, const core::workstream::ReadGrant*,
                               core::Json) -> core::Result<ToolResult> {
    return core::fail(not_built("kiv_workstream"));
  };
  ops.project_uses_workstreams = [](const Path&) -> core::Result<bool> { return false; };
  ops.run_change_tool = [](const Path&, std::string_view tool, core::Json,
                           std::string_view) -> core::Result<ToolResult> {
    return core::fail(not_built(tool));
  };
  ops.inspect_operation = [](const Path&, core::Json, std::string_view) -> core::Result<ToolResult> {
    return core::fail(not_built("kiv_operation_get"));
  };
  ops.recover_operation = [](const Path&, core::Json, std::string_view) -> core::Result<ToolResult> {
    return core::fail(not_built("kiv_operation_recover"));
  };
  ops.replay_or_reject = [](const Path&, std::string_view, std::string_view, std::string_view,
                            const core::Json&) -> core::Result<std::optional<ToolResult>> {
    return std::optional<ToolResult>{};
  };
  ops.resolve_conversation_binding = [](const Path&, std::string_view, core::Json&,
                                        std::optional<std::string_view>) -> core::Status { return {}; };
  ops.ensure_not_waiting = [](const Path&, const std::string&, std::string_view) -> core::Status {
    return {};
  };
  ops.dispatch_tool = [routed = built_routed_operations()](std::string_view tool, const Path& root,
                                                           std::string_view client_id, core::Json arguments) {
    return hub::dispatch_tool(routed, tool, root, client_id, std::move(arguments));
  };
  ops.run_identified_write = [](const Path&, std::string_view, std::string_view, std::string_view tool,
                                const core::Json&, core::Json) -> core::Result<ToolResult> {
    return core::fail(not_built(tool));
  };
  ops.shape_response_view = [](const core::Json&) -> core::Result<core::Json> {
    return core::fail(not_built("shape_response_view"));
  };
  return ops;
}

}  // namespace kiv::mcp::hub
