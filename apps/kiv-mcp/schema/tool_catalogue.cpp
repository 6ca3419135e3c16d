#include "kiv-mcp/schema/tool_catalogue.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "kiv-mcp/schema/child_tools.hpp"
#include "kiv-mcp/schema/workstream_tool.hpp"

namespace kiv::mcp::schema {
namespace {

// The writing tools whose own schemas already require a `request_id` of their own.
bool has_own_request_id(std::string_view name) {
  return name == "kiv_change_apply" || name == "kiv_change_recover" || name == "kiv_operation_recover";
}

[[noreturn]] void invariant_failed(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

Json& properties_of(Tool& tool) {
  auto it = tool.input_schema.find("properties");
  if (it == tool.input_schema.end() || !it->is_object()) invariant_failed("tool schema without properties");
  return *it;
}

Json& required_of(Tool& tool) {
  Json& required = tool.input_schema["required"];  // created as null when absent
  if (required.is_null()) required = Json::array();
  if (!required.is_array()) invariant_failed("tool schema with a non-array required");
  return required;
}

Json response_view_property(std::initializer_list<std::string_view> views) {
  Json property = string_enum(views);
  property["default"] = "full";
  property["description"] =
      "Views preserve identity and required context. Summary writes require request_id.";
  return property;
}

Json request_id_property() {
  return with_member(string_between(1, 256), "description", "Stable HTTP ID; query loss before exact retry.");
}

void add_cross_cutting_arguments(Tool& tool) {
  Json& properties = properties_of(tool);
  if (tool.name == "kiv_work_prepare")
    properties["response_view"] = response_view_property({"full", "summary", "action"});
  if (tool.name == "kiv_work_transition")
    properties["response_view"] = response_view_property({"full", "summary"});
  if (!tool.annotations.read_only_hint && !has_own_request_id(tool.name))
    properties["request_id"] = request_id_property();
  if (tool.name == "kiv_event_append" || tool.name == "kiv_context_compile" ||
      tool.name == "kiv_work_transition")
    properties["conversation"] = nullable_string();
  if (tool.name == "kiv_work_transition") {
    // The session is named by `session`, by `conversation`, or by both.
    Json& required = required_of(tool);
    auto& names = required.get_ref<Json::array_t&>();
    names.erase(std::remove(names.begin(), names.end(), Json("session")), names.end());
    tool.input_schema["anyOf"] = session_or_conversation();
  }
}

}  // namespace

std::vector<Tool> full_tool_catalog() {
  std::vector<Tool> tools = child_tool_records();
  for (Tool& tool : tools) add_cross_cutting_arguments(tool);
  return tools;
}

Tool projects_list_tool() {
  return object_tool("kiv_projects_list",
                     "List this authenticated client's registered project keys and access. Does not read "
                     "project source files.",
                     object_schema(Json::object()), true, false);
}

std::vector<Tool> shared_tool_catalog() {
  std::vector<Tool> children = full_tool_catalog();
  std::vector<Tool> tools;
  tools.reserve(children.size() + 2);
  tools.push_back(projects_list_tool());
  for (Tool& tool : children) {
    properties_of(tool)["project"] = with_member(string_property(), "description", kProjectKeyDescription);
    Json& required = required_of(tool);
    required.push_back("project");
    if (!tool.annotations.read_only_hint && !has_own_request_id(tool.name)) required.push_back("request_id");
    tools.push_back(std::move(tool));
  }
  tools.push_back(workstream_tool());
  return tools;
}

}  // namespace kiv::mcp::schema
