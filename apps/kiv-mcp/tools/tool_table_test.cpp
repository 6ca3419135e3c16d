// The tool table against the shared operation table and the published
// catalogue: a row for every operation a tool runs, and the read flag every
// place acts on is the one the catalogue announces.
#include "kiv-mcp/tools/tool_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kiv-mcp/schema/tool_catalogue.hpp"

namespace kiv::mcp::tools {
namespace {

TEST(ToolTable, HasARowForEveryOperationATool) {
  std::set<std::string> rows;
  for (const ToolRow& row : kTools) rows.insert(std::string(name_of(row)));
  std::set<std::string> declared;
  for (const auto& operation : runtime::operations::kOperations)
    if (!operation.tool.empty()) declared.insert(std::string(operation.tool));
  EXPECT_EQ(rows, declared);
}

// The check each module's table passes to compile: one row for each of its tools, none missing, none twice,
// none of another module's.
namespace coverage {
struct Row {
  Operation operation;
};
constexpr auto kCompaction = [](const ToolRow& t) { return t.route == Route::Compaction; };
constexpr Row kComplete[] = {{Operation::SessionCompactionDefer},
                             {Operation::SessionCompactionObserve},
                             {Operation::SessionCompactionInspect}};
constexpr Row kMissing[] = {{Operation::SessionCompactionDefer}, {Operation::SessionCompactionObserve}};
constexpr Row kTwice[] = {{Operation::SessionCompactionDefer},
                          {Operation::SessionCompactionObserve},
                          {Operation::SessionCompactionObserve}};
constexpr Row kForeign[] = {{Operation::SessionCompactionDefer},
                            {Operation::SessionCompactionObserve},
                            {Operation::SessionCompactionInspect},
                            {Operation::Search}};
static_assert(one_row_per_tool(kComplete, kCompaction));
static_assert(!one_row_per_tool(kMissing, kCompaction));
static_assert(!one_row_per_tool(kTwice, kCompaction));
static_assert(!one_row_per_tool(kForeign, kCompaction));
static_assert(runs_to_its_end(Operation::SessionCompactionObserve) && !runs_to_its_end(Operation::Search) &&
              !runs_to_its_end(Operation::ChangeApply));
}  // namespace coverage

TEST(ToolTable, TheCatalogueAnnouncesTheRowsReadFlag) {
  for (const schema::Tool& tool : schema::shared_tool_catalog()) {
    const ToolRow* row = find_tool(tool.name);
    ASSERT_NE(row, nullptr) << tool.name;
    EXPECT_EQ(row->read_only, tool.annotations.read_only_hint) << tool.name;
  }
}

TEST(ToolTable, LooksNamesUpExactly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"kiv_search", true},
      {"kiv_workstream", true},
      {"kiv_projects_list", true},
      {"kiv_work_manage", false},
      {"KIV_SEARCH", false},
      {"kiv_search ", false},
      {"", false},
      {"kiv_unknown", false},
  };
  for (const auto& [name, read] : cases) EXPECT_EQ(CalledTool(name).read_only(), read) << name;
  EXPECT_EQ(find_tool("KIV_SESSION_GET"), nullptr);
  EXPECT_EQ(CalledTool("kiv_unknown").route(), Route::Project);
  EXPECT_EQ(CalledTool("kiv_session_get").operation(), Operation::SessionShow);
}

}  // namespace
}  // namespace kiv::mcp::tools
