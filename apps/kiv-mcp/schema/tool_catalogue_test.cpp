/*
 * Pins the published form of the tool catalogues by comparing freshly built lists with literal
 * names, counts and JSON. The tests follow the order in which a catalogue is built: the child
 * records, then the arguments that cut across tools, then the shared-mode additions around them.
 * Comparing one stage with the one before it separates what a stage added from what a record
 * already had. The expected values are written out by hand, so a deliberate change to a tool's
 * row, its record or a shared description has to be repeated here.
 */
#include "kiv-mcp/schema/tool_catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kiv-mcp/schema/testing/tool_schemas.hpp"

namespace kiv::mcp::schema {
namespace {

using testing::input_schema_of;

std::vector<std::string> names_of(const std::vector<Tool>& tools) {
  std::vector<std::string> names;
  // Each name is copied into a string of its own, so the result may outlive a temporary catalogue
  // passed in.
  for (const Tool& tool : tools) names.emplace_back(tool.name);
  return names;
}

// The tools whose schemas carry `key` among their properties.
std::set<std::string> tools_with_property(const std::vector<Tool>& tools, const std::string& key) {
  std::set<std::string> found;
  // The subscript on a const schema inserts nothing, so every tool passed in must already have
  // `properties`.
  for (const Tool& tool : tools)
    if (tool.input_schema["properties"].contains(key)) found.emplace(tool.name);
  return found;
}

// Writing tools that get the shared `request_id`. A new writing tool belongs here unless its row
// sets `own_request_id`.
const std::set<std::string> kRequestIdTools = {
    "kiv_work_transition",    "kiv_event_append",    "kiv_evidence_record", "kiv_session_start",
    "kiv_session_checkpoint", "kiv_session_end",     "kiv_session_resume",  "kiv_session_claim",
    "kiv_session_wait",       "kiv_session_reply",   "kiv_source_reindex",  "kiv_work_manage",
    "kiv_compaction_observe", "kiv_compaction_defer"};

TEST(FullToolCatalog, ListsThirtyTwoDistinctToolsWithTheirHints) {
  const auto tools = full_tool_catalog();
  const auto names = names_of(tools);
  // The table's static_assert counts its rows itself, so a 33rd child tool with a valid place
  // would still compile; this literal is what notices it. The assertion also stops the test before
  // `front()` could run on an empty list.
  ASSERT_EQ(names.size(), 32u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 32u);
  EXPECT_EQ(names.front(), "kiv_project_status");
  EXPECT_EQ(names.back(), "kiv_compaction_defer");
  // Places in the table start at 1 and positions here at 0, so offsets 20 to 23 are the rows with
  // `listed` 21 to 24.
  EXPECT_EQ(std::vector<std::string>(names.begin() + 20, names.begin() + 24),
            (std::vector<std::string>{"kiv_work_assess", "kiv_work_manage", "kiv_work_prepare",
                                      "kiv_completion_prepare"}));
  std::set<std::string> idempotent;
  for (const Tool& tool : tools) {
    EXPECT_FALSE(tool.annotations.open_world_hint) << tool.name;
    if (tool.annotations.idempotent_hint) idempotent.emplace(tool.name);
  }
  EXPECT_EQ(idempotent.size(), 15u);
  // Idempotent and read-only must coincide tool by tool, which with the count above leaves 15
  // reads and 17 writes.
  for (const Tool& tool : tools)
    EXPECT_EQ(idempotent.contains(std::string(tool.name)), tool.annotations.read_only_hint) << tool.name;
}

TEST(FullToolCatalog, AddsResponseViewRequestIdAndConversationWhereTheyBelong) {
  const auto tools = full_tool_catalog();
  const Json& transition = input_schema_of(tools, "kiv_work_transition");
  // `session` must not be listed here: if it were, a call naming only its `conversation` would
  // fail before `anyOf` could admit it.
  EXPECT_EQ(transition["required"], Json::parse(R"(["work","action","expected_revision","reason"])"));
  EXPECT_EQ(
      transition["anyOf"],
      Json::parse(
          R"([{"properties":{"session":{}},"required":["session"]},{"properties":{"conversation":{}},"required":["conversation"]}])"));
  EXPECT_EQ(transition["properties"]["response_view"],
            Json::parse(R"({"default":"full","description":"Views preserve identity and required context. )"
                        R"(Summary writes require request_id.","enum":["full","summary"],"type":"string"})"));
  EXPECT_EQ(input_schema_of(tools, "kiv_work_prepare")["properties"]["response_view"]["enum"],
            Json::parse(R"(["full","summary","action"])"));
  EXPECT_EQ(tools_with_property(tools, "response_view"),
            (std::set<std::string>{"kiv_work_prepare", "kiv_work_transition"}));

  // Tools whose own record already publishes `conversation`, such as `kiv_session_start`, are
  // subtracted, which leaves those that first get it from the cross-cutting step.
  std::set<std::string> gained;
  const std::set<std::string> had = tools_with_property(child_tool_records(), "conversation");
  for (const std::string& name : tools_with_property(tools, "conversation"))
    if (!had.contains(name)) gained.insert(name);
  EXPECT_EQ(gained,
            (std::set<std::string>{"kiv_context_compile", "kiv_event_append", "kiv_work_transition"}));
  // These two only select a conversation and need not name a session, so the property is added
  // while `required` stays as it was and no `anyOf` appears.
  for (const char* name : {"kiv_event_append", "kiv_context_compile"}) {
    EXPECT_FALSE(input_schema_of(tools, name).contains("anyOf")) << name;
    EXPECT_EQ(input_schema_of(tools, name)["properties"]["conversation"],
              nullable_property(conversation_property()));
  }

  // The added request_id sits on exactly the fourteen writing tools; the three
  // writing tools with their own keep theirs untouched.
  std::set<std::string> added;
  // Having a `request_id` is not enough to count, since some tools bring their own; the shared
  // description marks the added ones.
  for (const Tool& tool : tools) {
    const Json& properties = tool.input_schema["properties"];
    if (properties.contains("request_id") &&
        properties["request_id"].value("description", "") == "Stable HTTP ID; query loss before exact retry.")
      added.emplace(tool.name);
  }
  EXPECT_EQ(added, kRequestIdTools);
  // The receipt's request id: 1..256 bytes, not blank.
  EXPECT_EQ(input_schema_of(tools, "kiv_work_transition")["properties"]["request_id"],
            with_member(text_property(256), "description", "Stable HTTP ID; query loss before exact retry."));
  // An added property would replace the record's own under the same key, so this bare string shows
  // that the step passed the tool by.
  EXPECT_EQ(input_schema_of(tools, "kiv_operation_recover")["properties"]["request_id"],
            Json::parse(R"({"type":"string"})"));
}

TEST(SharedToolCatalog, RequiresProjectEverywhereAndRequestIdOnWrites) {
  const auto tools = shared_tool_catalog();
  const auto names = names_of(tools);
  ASSERT_EQ(names.size(), 34u);
  EXPECT_EQ(names.front(), "kiv_projects_list");
  EXPECT_EQ(names.back(), "kiv_workstream");
  // The two shared-mode tools enclose the children, so dropping the first and last name must give
  // the flat catalogue in the same order.
  EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end() - 1), names_of(full_tool_catalog()));

  struct Case {
    const char* tool;
    const char* required;
  };
  // Additions go behind the record's own names, `project` first and then `request_id` on writes.
  // `kiv_operation_recover` already requires its own `request_id`, so only `project` follows
  // there.
  const Case cases[] = {
      {"kiv_project_status", R"(["project"])"},
      {"kiv_work_get", R"(["work","project"])"},
      {"kiv_work_transition", R"(["work","action","expected_revision","reason","project","request_id"])"},
      {"kiv_operation_recover", R"(["request_id","expected_revision","project"])"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(input_schema_of(tools, c.tool)["required"], Json::parse(c.required)) << c.tool;
  const Json& evidence = input_schema_of(tools, "kiv_evidence_record")["required"];
  // Without three entries, `end() - 3` below would point before the start of the array.
  ASSERT_GE(evidence.size(), 3u);
  EXPECT_EQ(Json(std::vector<Json>(evidence.end() - 3, evidence.end())),
            Json::parse(R"(["scope","project","request_id"])"));
  EXPECT_TRUE(input_schema_of(tools, "kiv_work_transition").contains("anyOf"));

  // The two skipped tools never pass through the shared-mode step; `kiv_projects_list` has no
  // `required` at all, which the const subscript below relies on.
  for (const Tool& tool : tools) {
    if (tool.name == "kiv_projects_list" || tool.name == "kiv_workstream") continue;
    const Json& required = tool.input_schema["required"];
    const auto count = std::count(required.begin(), required.end(), Json("request_id"));
    // Writes name it exactly once; reads only when it is their own argument (receipts, change lookups).
    EXPECT_EQ(count, tool.annotations.read_only_hint ? count : 1) << tool.name;
    // For reads this is the effective limit: none or one, never a duplicate.
    EXPECT_LE(count, 1) << tool.name;
    EXPECT_EQ(
        tool.input_schema["properties"]["project"],
        Json::parse(R"({"description":"Registered project key from kiv_projects_list. Required on every )"
                    R"(call; never a filesystem path.","type":"string"})"))
        << tool.name;
  }
  // Their `request_id` comes from their own record, so nothing is appended after `project`.
  for (const char* name : {"kiv_change_apply", "kiv_change_recover"})
    EXPECT_EQ(input_schema_of(tools, name)["required"].back(), "project") << name;

  EXPECT_EQ(
      to_json(tools.front()),
      Json::parse(R"({"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,)"
                  R"("readOnlyHint":true},"description":"List this authenticated client's registered )"
                  R"(project keys and access. Does not read project source files.","inputSchema":)"
                  R"({"additionalProperties":false,"properties":{},"type":"object"},)"
                  R"("name":"kiv_projects_list"})"));
}

// This tool takes no cross-cutting arguments, so the record shows its input notes alone: selectors
// as plain strings without null, and `project` first in `required` although it is an extra
// property outside the record.
TEST(WorkstreamTool, AnnouncesItsPublishedRecord) {
  EXPECT_EQ(
      to_json(workstream_tool()),
      Json::parse(
          R"({"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},)"
          R"("description":"Shared-service scoped reads. Start with capabilities, then list authorized scopes or bind )"
          R"(work/session. Unsupported writes are rejected. Grants come from the operator, never from tool arguments.",)"
          R"("inputSchema":{"additionalProperties":false,"properties":{"action":{"enum":["capabilities","list",)"
          R"("context","catalog","search","object","events","recovery"],"type":"string"},"args":{"description":)"
          R"("Action-specific fields; use capabilities for schemas.","type":"object"},"project":{"type":"string"},)"
          R"("protocol_version":{"const":1,"type":"integer"},"session":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":"string"},)"
          R"("work":{"type":"string"},"workstream":{"pattern":"^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$","type":"string"}},)"
          R"("required":["project","protocol_version","action"],"type":"object"},"name":"kiv_workstream"})"));
}

}  // namespace
}  // namespace kiv::mcp::schema
