/*
 * Checks the lookups between operation ids and their names in both directions. A few fixed pairs
 * are checked at compile time, then each row of the table is looked up by its own names, and last
 * come strings that must find nothing.
 */
#include "runtime/operations/operation_table.hpp"

#include <gtest/gtest.h>

namespace kiv::runtime::operations {
namespace {

TEST(OperationTable, NamesFindTheirOperationAndNothingElse) {
  // A wrong answer in these four stops the build, which also proves that the lookups run in
  // constant expressions.
  static_assert(operation_of_tool("kiv_context_compile") == Operation::ContextCompile);
  static_assert(operation_of_command("context compile") == Operation::ContextCompile);
  static_assert(tool_name(Operation::WorkShow) == "kiv_work_get");
  static_assert(command_words(Operation::SessionCompactionInspect) == "session compaction inspect");
  // An empty name is skipped because the lookups answer nullopt for it, not the row. The round
  // trip holds because names are distinct: a lookup returns the first match.
  for (const OperationName& row : kOperations) {
    if (!row.tool.empty()) {
      EXPECT_EQ(operation_of_tool(row.tool), row.id) << row.tool;
    }
    if (!row.command.empty()) {
      EXPECT_EQ(operation_of_command(row.command), row.id) << row.command;
    }
  }
  // Only whole names match: no prefix, no other spelling, never the empty name.
  for (std::string_view unknown : {"", "kiv_context", "context", "context  compile", "Context compile"}) {
    EXPECT_EQ(operation_of_tool(unknown), std::nullopt) << unknown;
    EXPECT_EQ(operation_of_command(unknown), std::nullopt) << unknown;
  }
  // Tool-only operations have no command words.
  EXPECT_TRUE(command_words(Operation::ProjectsList).empty());
  // The reverse case: Init has the command `init` and no tool.
  EXPECT_TRUE(tool_name(Operation::Init).empty());
}

}  // namespace
}  // namespace kiv::runtime::operations
