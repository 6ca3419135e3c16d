// The operations a tool call is handed to once the executor has checked it,
// as one table of callables: the program wires the real modules in
// (program/built_operations.hpp), tests wire fakes. An operation whose module is not built yet refuses with
// Unsupported and the tool's name, so a call never seems to succeed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/record.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/workstream/workstream_records.hpp"
#include "kiv-mcp/hub/served_project.hpp"
#include "kiv-mcp/tools/tool_table.hpp"

namespace kiv::mcp::hub {

// The MCP tool-call result: `content` items, optional structured content and
// the error flag.
struct ToolResult {
  core::Json content = core::Json::array();
  std::optional<core::Json> structured_content;
  bool is_error = false;

  // One text item holding the object's compact JSON, and the object itself.
  static ToolResult of_object(core::Json object, bool is_error = false);
  core::Json to_json() const&;
  core::Json to_json() &&;  // moves the members, which may be large, instead of copying them
};

using Path = std::filesystem::path;

// An operation module that runs the called tool, with or without the client's identity.
using ToolRun = std::function<core::Result<ToolResult>(const Path& root, const tools::CalledTool& tool,
                                                       core::Json arguments)>;
using ClientToolRun = std::function<core::Result<ToolResult>(
    const Path& root, const tools::CalledTool& tool, core::Json arguments, std::string_view client_id)>;

struct ToolOperations {
  ProjectIdReader read_project_id;
  // Shared mode: the workstream tool, with the client's grant for the project when it has one.
  std::function<core::Result<ToolResult>(const Path& root, const std::string& identity,
                                         const core::workstream::ReadGrant* grant, core::Json arguments)>
      run_workstream_tool;
  std::function<core::Result<bool>(const Path& root)> project_uses_workstreams;
  ClientToolRun run_change_tool;
  std::function<core::Result<ToolResult>(const Path& root, core::Json arguments, std::string_view client_id)>
      inspect_operation;
  std::function<core::Result<ToolResult>(const Path& root, core::Json arguments, std::string_view client_id)>
      recover_operation;
  // A recorded result of an earlier call with this request id, none, or a refusal.
  std::function<core::Result<std::optional<ToolResult>>(
      const Path& root, std::string_view client_id, std::string_view request_id,
      const tools::CalledTool& tool, const core::Json& fingerprint)>
      replay_or_reject;
  // `client` is absent in stdio mode: the binding reads absence as the local client.
  std::function<core::Status(const Path& root, const tools::CalledTool& tool, core::Json& arguments,
                             std::optional<std::string_view> client)>
      resolve_conversation_binding;
  std::function<core::Status(const Path& root, const std::string& project_id, std::string_view session)>
      ensure_not_waiting;
  std::function<core::Result<ToolResult>(const tools::CalledTool& tool, const Path& root,
                                         std::string_view client_id, core::Json arguments)>
      dispatch_tool;
  std::function<core::Result<ToolResult>(const Path& root, std::string_view client_id,
                                         std::string_view request_id, const tools::CalledTool& tool,
                                         const core::Json& fingerprint, core::Json arguments)>
      run_identified_write;
  // Reads a write's arguments as its module will, before an identified write
  // compares its expected revision; none checks nothing ahead.
  std::function<core::Status(const tools::CalledTool& tool, const core::Json& arguments)>
      check_write_arguments;
  std::function<core::Result<core::Json>(const core::Json& structured)> shape_response_view;
};

}  // namespace kiv::mcp::hub
