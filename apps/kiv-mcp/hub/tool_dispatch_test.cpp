#include "kiv-mcp/hub/tool_dispatch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kiv-mcp/program/built_operations.hpp"

namespace kiv::mcp::hub {
namespace {

using core::Json;

// Each module answers with its own name and what it was given.
RoutedOperations naming_operations() {
  auto with_client = [](std::string name) {
    return [name](const Path&, std::string_view tool, Json,
                  std::string_view client) -> core::Result<ToolResult> {
      return ToolResult::of_object(Json{{"module", name}, {"tool", tool}, {"client", client}});
    };
  };
  auto without_client = [](std::string name) {
    return [name](const Path&, std::string_view tool, Json) -> core::Result<ToolResult> {
      return ToolResult::of_object(Json{{"module", name}, {"tool", tool}});
    };
  };
  return RoutedOperations{with_client("session"), with_client("waiting"), without_client("compaction"),
                          without_client("project")};
}

TEST(ToolDispatch, RoutesByExactName) {
  const RoutedOperations ops = naming_operations();
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"kiv_session_get", "session"},     {"kiv_session_list", "session"},
      {"kiv_session_claim", "session"},   {"kiv_session_wait", "waiting"},
      {"kiv_source_reindex", "waiting"},  {"kiv_compaction_get", "compaction"},
      {"kiv_work_transition", "project"}, {"KIV_SESSION_GET", "project"},
      {"kiv_unknown", "project"},
  };
  for (const auto& [tool, module] : cases) {
    auto result = dispatch_tool(ops, tool, "/p", "stdio", Json::object());
    ASSERT_TRUE(result) << tool;
    EXPECT_EQ((*result->structured_content)["module"], module) << tool;
  }
  auto session = dispatch_tool(ops, "kiv_session_start", "/p", "agent-a", Json::object());
  EXPECT_EQ((*session->structured_content)["client"], "agent-a");
}

TEST(ToolDispatch, IdentifiedRunSetsTheOperationContextOnlyForItsRun) {
  RoutedOperations ops = program::built_routed_operations();
  std::optional<store::events::McpOperationContext> seen;
  ops.run_project_tool = [&](const Path&, std::string_view tool, Json) -> core::Result<ToolResult> {
    seen = store::events::current_mcp_operation();
    return core::fail(core::Error::unsupported_op(std::string(tool)));
  };
  auto result = dispatch_identified_tool(ops, {"01J0000000000000000000000A", "01J0000000000000000000000B"},
                                         "kiv_work_manage", "/p", "stdio", Json::object());
  ASSERT_FALSE(result);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->operation_id, "01J0000000000000000000000B");
  EXPECT_FALSE(store::events::current_mcp_operation());
  auto refused =
      dispatch_tool(program::built_routed_operations(), "kiv_session_get", "/p", "stdio", Json::object());
  ASSERT_FALSE(refused);
  // The session module is built: it reads the arguments first.
  EXPECT_EQ(refused.error().display(), "invalid input: tool arguments do not match the tool schema");
}

}  // namespace
}  // namespace kiv::mcp::hub
