// The wiring that names every tool module: the routed modules of the
// dispatcher and the whole table of operations the executor hands checked
// calls to. It stands on the program's floor, above every module it names, so
// that no area below has to include the modules above it.
#pragma once

#include "kiv-mcp/hub/tool_dispatch.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"
#include "kiv-mcp/hub/tool_rows.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "runtime/operations/operation_id.hpp"

namespace kiv::mcp::program {

// The modules as far as they exist; one not built refuses with the tool name.
hub::RoutedOperations built_routed_operations();

// The table as far as the modules exist. The checks that only guard an
// operation (binding, replay, waiting, the workstream organisation) pass until
// their modules exist, since the operation they guard refuses anyway.
hub::ToolOperations built_tool_operations();

// The row of `tool` in the module its route names; null for the tools that
// run through no module row (the workstream tool, the project catalogue).
const hub::RowFacts* built_tool_row(const tools::ToolRow& tool);

// The shared handler the row of `operation`'s tool calls, in whichever module
// runs it; null when that row calls none.
runtime::operations::HandlerId built_tool_handler(runtime::operations::Operation operation);

// The argument reader of the write's row, which an identified write runs before
// its started receipt compares the expected revision, so a call with wrong
// arguments learns that first, as it does without a request id.
core::Status check_write_arguments(const tools::CalledTool& tool, const core::Json& arguments);

}  // namespace kiv::mcp::program
