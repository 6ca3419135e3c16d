#include "kiv-mcp/program/built_operations.hpp"

#include <gtest/gtest.h>

#include "kiv-mcp/hub/tool_dispatch.hpp"
#include "runtime/operations/operation_handlers.hpp"
#include "runtime/operations/operation_table.hpp"

namespace kiv::mcp::program {
namespace {

// Every tool a module runs finds its own row in the module its route names;
// that row calls the handler the runtime declares for its operation (for an
// operation both programs offer, the one the command line's row calls too),
// and no tool's row calls a handler none declares.
TEST(BuiltOperations, EveryToolCallsItsDeclaredHandler) {
  const hub::RoutedOperations routes = built_routed_operations();
  for (const auto& row : runtime::operations::kOperations) {
    if (row.tool.empty()) continue;
    SCOPED_TRACE(row.tool);
    const tools::CalledTool called(row.tool);
    ASSERT_TRUE(called.row);
    const hub::RowFacts* facts = hub::routed_row(routes, called);
    if (!hub::routed_module(routes, called.route())) {
      EXPECT_EQ(facts, nullptr);
      EXPECT_EQ(runtime::operations::declared_handler(row.id), nullptr);
      continue;
    }
    ASSERT_NE(facts, nullptr);
    EXPECT_EQ(facts->operation, row.id);
    EXPECT_EQ(facts->handler, runtime::operations::declared_handler(row.id));
  }
}

}  // namespace
}  // namespace kiv::mcp::program
