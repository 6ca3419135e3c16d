// The command tree offers exactly the operations the shared table declares
// with command words, and under those words.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "kiv/root_command.hpp"
#include "runtime/operations/operation_table.hpp"

namespace kiv::cli {
namespace {

void collect_leaves(const core::args::Command& command, const std::string& words,
                    std::set<std::string>& out) {
  if (command.subcommands.empty()) {
    out.insert(words);
    return;
  }
  for (const core::args::Command& sub : command.subcommands)
    collect_leaves(sub, words.empty() ? std::string(sub.name) : words + " " + std::string(sub.name), out);
}

TEST(OperationNames, TheCommandTreeIsTheTableOfOperations) {
  std::set<std::string> tree;
  for (const core::args::Command& top : cli_command().subcommands)
    collect_leaves(top, std::string(top.name), tree);
  std::set<std::string> declared;
  for (const auto& row : runtime::operations::kOperations)
    if (!row.command.empty()) declared.insert(std::string(row.command));
  std::vector<std::string> undeclared, absent;
  std::ranges::set_difference(tree, declared, std::back_inserter(undeclared));
  std::ranges::set_difference(declared, tree, std::back_inserter(absent));
  EXPECT_EQ(undeclared, std::vector<std::string>{}) << "commands the table does not declare";
  EXPECT_EQ(absent, std::vector<std::string>{}) << "declared commands the tree does not offer";
}

}  // namespace
}  // namespace kiv::cli
