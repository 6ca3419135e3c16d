// Every project tool call ends here: the project operation lock, the
// registered-identity re-check, and the server-wide rules on arguments
// (response view, size cap, secret screening, request identity, session
// binding and waits) before the call is handed to its operation.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv-mcp/hub/principal.hpp"
#include "kiv-mcp/hub/served_project.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"

namespace kiv::mcp::hub {

// The largest compact JSON text of a call's arguments that is accepted.
inline constexpr size_t kMaxToolArgumentBytes = 1048576;

// The refusal of a session-guarded tool's `session` that is no identifier.
inline constexpr std::string_view kInvalidSession = "invalid session";

// The refusal of a `response_view` the tool does not take.
inline constexpr std::string_view kResponseViewRule =
    "response_view requires full/summary on a work tool, or action on kiv_work_prepare";

// `principal` is present exactly in shared (HTTP) mode. Reads share the
// project's lock; any other tool holds it alone. `tool` is looked up once, by
// the caller; every step reads its row.
core::Result<ToolResult> run_locked_tool_call(ServedProject& project, const tools::CalledTool& tool,
                                              core::Json arguments, const Principal* principal,
                                              const ToolOperations& ops);

// The rules with the lock held; called only by run_locked_tool_call.
core::Result<ToolResult> execute_tool_call(const ServedProject& project, const tools::CalledTool& tool,
                                           core::Json arguments, const Principal* principal,
                                           const ToolOperations& ops);

// The one size cap of a call's arguments (InvalidInput "tool arguments exceed
// 1 MiB" past kMaxToolArgumentBytes) and the one secret screen, in that order,
// so that an oversized value is refused without being scanned. A call runs
// them once, before any tool reads its arguments: the executor for every call
// it runs, or the admission for one whose arguments its schema check refused,
// which never reaches the executor.
core::Status check_argument_size_and_secrets(const core::Json& arguments);

}  // namespace kiv::mcp::hub
