// The session tools: a host conversation starts its session, reads and lists
// it, saves checkpoints, takes or gives back its claim, ends it, and resumes
// a predecessor in a new conversation. Each reads its argument record, opens
// the store the way its work needs, calls the runtime or store operation the
// command line uses too, and answers one object screened for secrets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"
#include "kiv-mcp/hub/tool_rows.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "runtime/operations/operation_id.hpp"
#include "runtime/session/session_args.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::mcp::lifecycle {

// The session tools that write, and so run as identified writes when asked.
// The checkpoint and end tools' arguments, read into the records `session checkpoint` and `session end`
// read; their session is required.
core::Result<runtime::session::CheckpointArgs> read_checkpoint(const core::Json& arguments);
core::Result<runtime::session::EndArgs> read_end(const core::Json& arguments);

bool is_session_write(const tools::CalledTool& tool);

// Unsupported with the tool's name for any other tool. The events a write
// appends carry `identified`, the identified write it runs for, when given.
core::Result<hub::ToolResult> run_session_tool(
    const std::filesystem::path& root, const tools::CalledTool& tool, core::Json arguments,
    std::string_view client, const store::opening::McpOperationContext* identified = nullptr);

// The module's row for `operation` (its shared handler, a write's argument reader), or null.
const hub::RowFacts* session_tool_row(runtime::operations::Operation operation);

// True when the selector does not lead to the session's branch; a selector
// that does not resolve counts as different.
bool branch_differs(store::opening::StoreHandle& store, const std::string& project_id,
                    const std::string& selector, const std::optional<std::string>& session_branch);

}  // namespace kiv::mcp::lifecycle
