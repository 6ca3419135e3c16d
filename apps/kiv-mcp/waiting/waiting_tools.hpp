// The tools that stop and restart an agent's turn around its user, and the
// explicit source reindex: `kiv_session_wait` saves a checkpoint and records
// a pending question, `kiv_session_reply` records the answer or a
// cancellation, `kiv_source_reindex` refreshes every registered source. The
// server never starts a turn: the host collects the input and continues.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"
#include "kiv-mcp/hub/tool_rows.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "runtime/operations/operation_id.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::mcp::waiting {

inline constexpr std::string_view kWaitHostAction =
    "Collect user input and call kiv_session_reply; KIV does not schedule or execute the next turn.";
inline constexpr std::string_view kReplyHostAction =
    "Inspect the session and compile current context; resume explicitly if a new session is needed.";

// The three tools; `client_id` is the caller's principal id, or
// "stdio" for the local server. The events a write appends carry `identified`,
// the identified write it runs for, when given.
core::Result<hub::ToolResult> run_waiting_tool(
    const std::filesystem::path& root, const tools::CalledTool& tool, core::Json arguments,
    std::string_view client_id, const store::opening::McpOperationContext* identified = nullptr);

// The module's row for `operation` (its shared handler, a write's argument reader), or null.
const hub::RowFacts* waiting_tool_row(runtime::operations::Operation operation);

// The gate the executor runs before a resume or a transition: the project's
// store opened for reading for the one check that no wait of the session, or
// of a session it was resumed from, is pending.
core::Status ensure_project_session_not_waiting(const std::filesystem::path& root,
                                                const std::string& project_id, std::string_view session_id);

}  // namespace kiv::mcp::waiting
