// The compaction tools: a host reports a native compaction it completed
// (`kiv_compaction_observe`), reads the guidance that follows
// (`kiv_compaction_get`) or postpones it (`kiv_compaction_defer`). The
// judgement is the runtime's; this layer opens the store, reads the request
// and screens the answer.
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

// The events a write appends carry `identified`, the identified write it runs for, when given.
core::Result<hub::ToolResult> run_compaction_tool(
    const std::filesystem::path& root, const tools::CalledTool& tool, core::Json arguments,
    const store::opening::McpOperationContext* identified = nullptr);

// The module's row for `operation` (its shared handler, a write's argument reader), or null.
const hub::RowFacts* compaction_tool_row(runtime::operations::Operation operation);

}  // namespace kiv::mcp::operations
