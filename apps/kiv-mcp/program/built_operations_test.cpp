#include "kiv-mcp/program/built_operations.hpp"

#include <gtest/gtest.h>

#include "runtime/operations/operation_handlers.hpp"
#include "runtime/operations/operation_table.hpp"

namespace kiv::mcp::program {
namespace {

// The tool of every operation both programs offer calls the handler the
// runtime declares for it (the one the command line's row calls too), and
// no tool's row calls a handler none declares.
TEST(BuiltOperations, EverySharedToolCallsItsDeclaredHandler) {
  for (const auto& row : runtime::operations::kOperations) {
    if (row.tool.empty()) continue;
    SCOPED_TRACE(row.tool);
    const bool shared = !row.command.empty();
    const runtime::operations::HandlerId declared =
        shared ? runtime::operations::declared_handler(row.id) : nullptr;
    EXPECT_EQ(built_tool_handler(row.id), declared);
  }
}

}  // namespace
}  // namespace kiv::mcp::program
