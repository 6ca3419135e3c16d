/*
 * Checks which module dispatch_tool picks for a tool name and what it hands that module. The first
 * test swaps each module for a stub that answers with its own name; the second keeps the built
 * routes but replaces the project run with one that records the identified write it gets. The
 * fixture then runs built modules on a real store and reads the operation ids back from the event
 * rows. The context pointer links these steps: it is given to dispatch_tool, passed to the run and
 * ends up in the events.
 */
#include "kiv-mcp/hub/tool_dispatch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/ulid.hpp"
#include "kiv-mcp/program/built_operations.hpp"
#include "runtime/testing/session_project.hpp"
#include "store/events/events.hpp"

namespace kiv::mcp::hub {
namespace {

using core::Json;

// Each module answers with its own name and what it was given.
RoutedOperations naming_operations() {
  // The name is captured by copy, so the run kept in the returned routes still holds it after this
  // function ends. Only `run` is given; `row` keeps its null default.
  auto named = [](std::string name) {
    return RoutedModule{[name](const Path&, const tools::CalledTool& tool, Json, std::string_view client,
                               Identified) -> core::Result<ToolResult> {
      return ToolResult::of_object(Json{{"module", name}, {"tool", tool.name}, {"client", client}});
    }};
  };
  RoutedOperations ops;
  ops.session = named("session");
  ops.waiting = named("waiting");
  ops.compaction = named("compaction");
  ops.project = named("project");
  ops.change = named("change");
  ops.receipt = named("receipt");
  return ops;
}

TEST(ToolDispatch, RoutesByExactName) {
  const RoutedOperations ops = naming_operations();
  // The whole name counts, case included: KIV_SESSION_GET is not kiv_session_get and lands on
  // project, as kiv_unknown does. A prefix does not decide either: kiv_session_wait goes to
  // waiting, kiv_session_get to session.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"kiv_session_get", "session"},     {"kiv_session_list", "session"},
      {"kiv_session_claim", "session"},   {"kiv_session_wait", "waiting"},
      {"kiv_source_reindex", "waiting"},  {"kiv_compaction_get", "compaction"},
      {"kiv_work_transition", "project"}, {"KIV_SESSION_GET", "project"},
      {"kiv_unknown", "project"},         {"kiv_change_status", "change"},
      {"kiv_operation_get", "receipt"},   {"kiv_operation_recover", "receipt"},
      {"kiv_workstream", "project"},
  };
  for (const auto& [tool, module] : cases) {
    auto result = dispatch_tool(ops, tool, "/p", "stdio", Json::object());
    ASSERT_TRUE(result) << tool;
    EXPECT_EQ((*result->structured_content)["module"], module) << tool;
  }
  auto session = dispatch_tool(ops, "kiv_session_start", "/p", "agent-a", Json::object());
  EXPECT_EQ((*session->structured_content)["client"], "agent-a");
}

TEST(ToolDispatch, OnlyAnIdentifiedRunIsHandedItsOperation) {
  RoutedOperations ops = program::built_routed_operations();
  std::vector<std::optional<store::events::McpOperationContext>> seen;
  // This run always fails, so the two calls below are judged by what it recorded and not by an
  // answer.
  ops.project.run = [&](const Path&, const tools::CalledTool& tool, Json, std::string_view,
                        Identified identified) -> core::Result<ToolResult> {
    // Copies the context, since the pointer refers to the caller's object; a null pointer becomes
    // an empty optional.
    seen.push_back(identified ? std::optional(*identified) : std::nullopt);
    return core::fail(core::Error::unsupported_op(std::string(tool.name)));
  };
  const store::events::McpOperationContext context{"01J0000000000000000000000A",
                                                   "01J0000000000000000000000B"};
  auto result = dispatch_tool(ops, "kiv_work_manage", "/p", "stdio", Json::object(), &context);
  ASSERT_FALSE(result);
  EXPECT_FALSE(dispatch_tool(ops, "kiv_work_manage", "/p", "stdio", Json::object()));
  // Stops here on a wrong count, before seen[0] and seen[1] are read.
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[0]);
  EXPECT_EQ(seen[0]->project_id, "01J0000000000000000000000A");
  EXPECT_EQ(seen[0]->operation_id, "01J0000000000000000000000B");
  EXPECT_FALSE(seen[1]);
  auto refused =
      dispatch_tool(program::built_routed_operations(), "kiv_session_get", "/p", "stdio", Json::object());
  ASSERT_FALSE(refused);
  // The session module is built: it reads the arguments first.
  EXPECT_EQ(refused.error().display(), "invalid input: tool arguments do not match the tool schema");
}

// The built modules on a real project: every event an identified run appends
// carries its operation, whichever module runs it, and a plain run's carry none.
class IdentifiedModules : public runtime::testing::SessionProjectTest {
 protected:
  // The operation ids the events after `revision` carry, null for an event without one.
  std::vector<Json> operations_after(uint64_t revision) {
    // json_extract gives NULL for a payload without the member, which becomes a JSON null below.
    // The comparison is strict: for revision 7, rows from 8 on are returned.
    auto rows = store_.connection.query(
        "SELECT json_extract(payload_json,'$.mcp_operation_id') FROM events WHERE project_revision>?1 "
        "ORDER BY project_revision",
        static_cast<int64_t>(revision));
    EXPECT_TRUE(rows) << rows.error().display();
    std::vector<Json> out;
    // A failed query starts the loop at false, so `rows` is not stepped while it holds an error.
    for (auto more = rows ? rows->step() : core::Result<bool>(false); more && *more; more = rows->step()) {
      const std::optional<std::string_view> id = rows->text_cell(0);
      out.push_back(id ? Json(std::string(*id)) : Json(nullptr));
    }
    return out;
  }
};

TEST_F(IdentifiedModules, EveryEventOfAnIdentifiedRunCarriesItsOperation) {
  const RoutedOperations ops = program::built_routed_operations();
  struct Case {
    const char* tool;
    Json arguments;
  };
  // The cases share the fixture's one session and run in this order, so the call that ends it
  // comes last.
  const Case cases[] = {
      {"kiv_event_append", {{"event_type", "note.added"}, {"summary", "a note"}}},
      {"kiv_session_claim", {{"session", session_}, {"action", "acquire"}}},
      {"kiv_session_end", {{"session", session_}, {"outcome", "ended"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    // Serves twice: as the revision the write expects and as the mark after which its events are
    // read. It is read anew for each case because the write before it has moved the revision on.
    const uint64_t before = revision();
    Json arguments = c.arguments;
    arguments["expected_revision"] = before;
    const std::string operation = core::ulid::generate_now();
    const store::events::McpOperationContext context{project_, operation};
    auto ran = dispatch_tool(ops, c.tool, root_, "stdio", arguments, &context);
    ASSERT_TRUE(ran) << ran.error().display();
    ASSERT_FALSE(ran->is_error) << ran->structured_content->dump();
    const std::vector<Json> tagged = operations_after(before);
    // An empty list would let the loop below pass without a single check.
    ASSERT_FALSE(tagged.empty());
    for (const Json& id : tagged) EXPECT_EQ(id, operation);
  }
  const uint64_t before = revision();
  auto plain =
      dispatch_tool(ops, "kiv_event_append", root_, "stdio",
                    {{"event_type", "note.added"}, {"summary", "a note"}, {"expected_revision", before}});
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(operations_after(before), std::vector<Json>{Json(nullptr)});
}

}  // namespace
}  // namespace kiv::mcp::hub
