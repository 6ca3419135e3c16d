// The published tools are exactly the operations the shared table declares
// with a tool name.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kiv-mcp/schema/tool_catalogue.hpp"
#include "runtime/operations/operation_table.hpp"

namespace kiv::mcp::schema {
namespace {

TEST(OperationNames, ThePublishedToolsAreTheTableOfOperations) {
  std::set<std::string> published;
  for (const Tool& tool : shared_tool_catalog()) published.insert(std::string(tool.name));
  std::set<std::string> declared;
  for (const auto& row : runtime::operations::kOperations)
    if (!row.tool.empty()) declared.insert(std::string(row.tool));
  EXPECT_EQ(published, declared);
  // The single-project catalogue is the same set less the two shared-mode tools.
  std::set<std::string> single;
  for (const Tool& tool : full_tool_catalog()) single.insert(std::string(tool.name));
  declared.erase("kiv_projects_list");
  declared.erase("kiv_workstream");
  EXPECT_EQ(single, declared);
}

}  // namespace
}  // namespace kiv::mcp::schema
