// The two operation tools: `kiv_operation_get` shows a request's current
// receipt with the domain events correlated with it; `kiv_operation_recover`
// records the outcome of a started request whose one domain receipt proves
// that it committed, or, when no event carries it and no server runs it any
// more, that none of its writes happened, without running the tool again.
// Both see only the calling client's requests.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"
#include "kiv-mcp/hub/tool_rows.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "runtime/operations/operation_id.hpp"
#include "store/events/events.hpp"

namespace kiv::mcp::requests {

// Whether the event is one a successful run of `tool` appends.
bool is_domain_receipt(const tools::CalledTool& tool, const store::events::EventRecord& event);

core::Result<hub::ToolResult> inspect_operation(const std::filesystem::path& root, core::Json arguments,
                                                std::string_view client);

core::Result<hub::ToolResult> recover_operation(const std::filesystem::path& root, core::Json arguments,
                                                std::string_view client);

// The module's row for `operation` (its shared handler, a write's argument reader), or null.
const hub::RowFacts* receipt_tool_row(runtime::operations::Operation operation);

}  // namespace kiv::mcp::requests
