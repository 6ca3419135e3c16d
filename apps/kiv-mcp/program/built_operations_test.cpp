#include "kiv-mcp/program/built_operations.hpp"

#include <gtest/gtest.h>

#include "runtime/operations/operation_handlers.hpp"
#include "runtime/operations/operation_table.hpp"

namespace kiv::mcp::program {
namespace {

// Every tool whose operation has a handler in the runtime calls that one (for
// an operation both programs offer, the one the command line's row calls
// too), and no tool's row calls a handler none declares.
TEST(BuiltOperations, EveryToolCallsItsDeclaredHandler) {
  for (const auto& row : runtime::operations::kOperations) {
    if (row.tool.empty()) continue;
    SCOPED_TRACE(row.tool);
    EXPECT_EQ(built_tool_handler(row.id), runtime::operations::declared_handler(row.id));
  }
}

}  // namespace
}  // namespace kiv::mcp::program
