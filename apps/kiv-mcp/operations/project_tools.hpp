// The project tools: each reads its argument record, opens the project's
// store the way its class needs, and answers. A read is proven against the
// sources again after the answer was built, then carries the freshness
// members, is checked against the store's reviewed entities and screened
// for credentials.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"
#include "kiv-mcp/hub/tool_rows.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "runtime/operations/operation_id.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::mcp::operations {

// The refusal of a status view the tool does not take, or of scopes the view does not allow.
inline constexpr std::string_view kViewRule =
    "view must be action, full or summary; scopes require action or summary";

// Unsupported with the tool's name for a tool that is not built here; a
// read's name is only judged after its store was opened. The events a write
// appends carry `identified`, the identified write it runs for, when given.
core::Result<hub::ToolResult> run_project_tool(
    const std::filesystem::path& root, const tools::CalledTool& tool, core::Json arguments,
    const store::opening::McpOperationContext* identified = nullptr);

// The module's row for `operation` (its shared handler, a write's argument reader), or null.
const hub::RowFacts* project_tool_row(runtime::operations::Operation operation);

}  // namespace kiv::mcp::operations
