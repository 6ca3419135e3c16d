#include "runtime/operations/operation_handlers.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kiv::runtime::operations {
namespace {

// Every operation both programs offer declares its one handler; only such
// operations declare one, and no two share a handler.
TEST(OperationHandlers, EveryOperationOfBothProgramsDeclaresItsHandler) {
  // Checked when the test runs: the sanitizer build cannot compare the
  // addresses of two variables at compile time.
  EXPECT_EQ(declared_handler(Operation::Status), handler_id<&status::project_status>);
  EXPECT_NE(handler_id<&status::project_status>, handler_id<&status::work_ready>);
  std::set<HandlerId> seen;
  for (const OperationName& row : kOperations) {
    SCOPED_TRACE(row.command.empty() ? row.tool : row.command);
    const bool shared = !row.command.empty() && !row.tool.empty();
    const HandlerId handler = declared_handler(row.id);
    // An operation of one program may declare its handler too; one of both must.
    if (shared) {
      EXPECT_NE(handler, nullptr) << "an operation of both programs declares its handler";
    }
    if (handler != nullptr) {
      EXPECT_TRUE(seen.insert(handler).second) << "two operations share a handler";
    }
  }
}

}  // namespace
}  // namespace kiv::runtime::operations
