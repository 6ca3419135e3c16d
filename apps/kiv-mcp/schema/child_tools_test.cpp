/*
 * Checks the assembled tool list as a whole: its order, its annotations, and the defaults and
 * required lists inside its input schemas. A recursive walk turns each schema into a set of path
 * strings, so a test can compare every occurrence of a member across all the tools at once.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kiv-mcp/schema/tool_catalogue.hpp"

namespace kiv::mcp::schema {
namespace {

// Every (tool, path) below the input schemas where `key` appears, with its value.
std::set<std::string> members_named(const std::vector<Tool>& tools, const std::string& key) {
  std::set<std::string> found;
  // A std::function, because the lambda has to call itself by name. Paths start with the tool's
  // name and use the index for array elements, so the first selector branch of a tool gives a path
  // ending in /anyOf/0/required=["session"].
  std::function<void(const Json&, const std::string&)> walk = [&](const Json& node, const std::string& path) {
    if (node.is_array()) {
      for (size_t i = 0; i < node.size(); ++i) walk(node[i], path + "/" + std::to_string(i));
    } else if (node.is_object()) {
      for (const auto& [k, v] : node.items()) {
        // The walk goes on into the value after a match, so nested occurrences are found too. It
        // compares keys alone: an argument that was itself named like the key would also be
        // listed.
        if (k == key) found.insert(path + "=" + core::json::compact(v));
        walk(v, path + "/" + k);
      }
    }
  };
  for (const Tool& tool : tools) walk(tool.input_schema, std::string(tool.name));
  return found;
}

TEST(ChildToolRecords, ListsTheThirtyTwoToolsInCatalogueOrder) {
  const std::vector<std::string> expected = {
      "kiv_project_status",  "kiv_work_ready",         "kiv_work_get",          "kiv_context_compile",
      "kiv_work_transition", "kiv_event_append",       "kiv_evidence_record",   "kiv_search",
      "kiv_session_start",   "kiv_session_get",        "kiv_session_list",      "kiv_session_checkpoint",
      "kiv_session_end",     "kiv_session_resume",     "kiv_session_claim",     "kiv_session_wait",
      "kiv_session_reply",   "kiv_operation_get",      "kiv_operation_recover", "kiv_source_reindex",
      "kiv_work_assess",     "kiv_work_manage",        "kiv_work_prepare",      "kiv_completion_prepare",
      "kiv_work_graph",      "kiv_change_preview",     "kiv_change_apply",      "kiv_change_status",
      "kiv_change_recover",  "kiv_compaction_observe", "kiv_compaction_get",    "kiv_compaction_defer"};
  std::vector<std::string> names;
  // Counted and collected over all tools, then compared after the loop, so that a tool which
  // changes its read-only or destructive flag fails the test even when its name and place stay the
  // same.
  size_t read_only = 0;
  std::set<std::string> destructive;
  for (const Tool& tool : child_tool_records()) {
    names.emplace_back(tool.name);
    EXPECT_EQ(tool.annotations.idempotent_hint, tool.annotations.read_only_hint) << tool.name;
    EXPECT_FALSE(tool.annotations.open_world_hint) << tool.name;
    // The bool adds 1 when true, so this counts the read-only tools.
    read_only += tool.annotations.read_only_hint;
    if (tool.annotations.destructive_hint) destructive.emplace(tool.name);
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(read_only, 15u);
  EXPECT_EQ(destructive,
            (std::set<std::string>{"kiv_change_apply", "kiv_change_recover", "kiv_work_transition"}));
}

// A default that a table does not give is announced behaviour the operations do
// not have; an empty `required` array is refused by some hosts' validators.
TEST(ChildToolRecords, AnnounceOnlyThePublishedDefaultsAndNoEmptyRequired) {
  const auto tools = child_tool_records();
  // The whole set is compared, so a default that is added, dropped or changed in any tool fails.
  // Each value is compact JSON, which is why text defaults carry quotes and numbers do not.
  EXPECT_EQ(members_named(tools, "default"),
            (std::set<std::string>{
                "kiv_compaction_get/properties/include_observation=false",
                "kiv_compaction_observe/properties/policy/properties/post_compaction_threshold_percent=50",
                "kiv_context_compile/properties/budget=5000",
                "kiv_context_compile/properties/detached=false",
                "kiv_project_status/properties/view=\"action\"",
                "kiv_search/properties/limit=10",
                "kiv_session_list/properties/limit=20",
                "kiv_session_reply/properties/cancel=false",
                "kiv_session_resume/properties/claim=\"inherit\"",
                "kiv_session_start/properties/claim=false",
                "kiv_work_graph/properties/limit=100",
                "kiv_work_ready/properties/limit=10",
            }));
  // An empty array would end its path string in "=[]", so checking the ending is enough.
  for (const std::string& required : members_named(tools, "required"))
    EXPECT_FALSE(required.ends_with("=[]")) << required;
}

}  // namespace
}  // namespace kiv::mcp::schema
