// What the executor hands a checked tool call to, in two parts: the module
// of each route (its run and its rows, so a tool's row in its module is the one
// place its operation, answer and argument reader are said), and the
// executor's own services around every call (binding, replay and receipts,
// waits, the project id). The program wires the real modules in
// (program/built_operations.hpp); tests fake a route's run or a service.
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

namespace kiv::store::opening {
struct McpOperationContext;
}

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

struct RowFacts;  // kiv-mcp/hub/tool_rows.hpp

// The identified write a run is for, whose id every event of the run carries;
// null for any other call.
using Identified = const store::opening::McpOperationContext*;

// A module's run of a checked call.
using RoutedRun = std::function<core::Result<ToolResult>(const Path& root, const tools::CalledTool& tool,
                                                         core::Json arguments, std::string_view client_id,
                                                         Identified identified)>;

// A route's module: its run, and its row of an operation (null for none).
struct RoutedModule {
  RoutedRun run;
  const RowFacts* (*row)(tools::Operation operation) = nullptr;
};

struct RoutedOperations {
  RoutedModule session;
  RoutedModule waiting;
  RoutedModule compaction;
  RoutedModule project;
  RoutedModule change;   // keeps receipts of its own
  RoutedModule receipt;  // reads and recovers the receipts
  // Shared mode: the workstream tool, with the client's grant for the project when it has one.
  std::function<core::Result<ToolResult>(const Path& root, const std::string& identity,
                                         const core::workstream::ReadGrant* grant, core::Json arguments)>
      run_workstream_tool;
};

// Runs the tool with the identified write set; what the receipts wrap.
using IdentifiedRun = std::function<core::Result<ToolResult>(Identified identified, core::Json arguments)>;

struct ExecutorServices {
  ProjectIdReader read_project_id;
  std::function<core::Result<bool>(const Path& root)> project_uses_workstreams;
  // Both take the one fingerprint of the call, of its tool and its arguments as the caller
  // gave them (core::session::argument_fingerprint), whatever the binding makes of them after.
  // A recorded result of an earlier call with this request id, none, or a refusal.
  std::function<core::Result<std::optional<ToolResult>>(const Path& root, std::string_view client_id,
                                                        std::string_view request_id,
                                                        std::string_view fingerprint)>
      replay_or_reject;
  // The started receipt, `run` on `arguments`, and the final receipt of an identified write.
  std::function<core::Result<ToolResult>(const Path& root, std::string_view client_id,
                                         std::string_view request_id, const tools::CalledTool& tool,
                                         std::string_view fingerprint, core::Json arguments,
                                         const IdentifiedRun& run)>
      run_identified_write;
  // `client` is absent in stdio mode: the binding reads absence as the local client.
  std::function<core::Status(const Path& root, const tools::CalledTool& tool, core::Json& arguments,
                             std::optional<std::string_view> client)>
      resolve_conversation_binding;
  std::function<core::Status(const Path& root, const std::string& project_id, std::string_view session)>
      ensure_not_waiting;
  // The refusal an identified write's started receipt would give for its expected revision, read before
  // the write takes its project's turn; none when the write may still run (or none is wired).
  std::function<core::Result<std::optional<core::Error>>(
      const Path& root, const std::optional<std::string>& identity, std::string_view client_id,
      std::string_view request_id, const tools::CalledTool& tool, uint64_t expected_revision)>
      stale_write_refusal;
};

struct ToolOperations {
  RoutedOperations routes;
  ExecutorServices services;
};

}  // namespace kiv::mcp::hub
