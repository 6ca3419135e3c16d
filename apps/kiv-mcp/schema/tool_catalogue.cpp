#include "kiv-mcp/schema/tool_catalogue.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "core/session/mcp_records.hpp"
#include "kiv-mcp/hub/executor.hpp"
#include "kiv-mcp/hub/tool_routing.hpp"
#include "kiv-mcp/lifecycle/conversation_binding.hpp"
#include "kiv-mcp/schema/tool_inputs.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "store/mcp/operation_receipts.hpp"

namespace kiv::mcp::schema {
namespace {

[[noreturn]] void invariant_failed(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// The child tools: those a domain groups.
constexpr std::size_t kChildTools = [] {
  std::size_t n = 0;
  for (const tools::ToolRow& row : tools::kTools) n += row.domain != tools::Domain::None;
  return n;
}();

// The child tools have the listing places 1 to their count, each once; the two
// shared-mode tools have none. Every tool says what it does, and only a
// writing tool may destroy.
constexpr bool places_are_the_listing() {
  std::array<bool, kChildTools + 1> taken{};
  for (const tools::ToolRow& row : tools::kTools) {
    if (row.description.empty() || (row.read_only && row.destructive)) return false;
    if (row.domain == tools::Domain::None) {
      if (row.listed != 0) return false;
      continue;
    }
    if (row.listed == 0 || row.listed > kChildTools || taken[row.listed]) return false;
    taken[row.listed] = true;
  }
  return true;
}
static_assert(places_are_the_listing(),
              "every child tool has its own place 1..n in the flat listing, every tool a description, and "
              "no read is destructive");

// The child rows in the flat listing's order.
constexpr std::array<const tools::ToolRow*, kChildTools> kListed = [] {
  std::array<const tools::ToolRow*, kChildTools> listed{};
  for (const tools::ToolRow& row : tools::kTools)
    if (row.domain != tools::Domain::None) listed[row.listed - 1] = &row;
  return listed;
}();

const tools::ToolRow& row_of(tools::Operation operation) {
  for (const tools::ToolRow& row : tools::kTools)
    if (row.operation == operation) return row;
  invariant_failed("published tool without a row in the tool table");
}

// The record of a tool whose input schema is made from the record it reads.
Tool generated_tool(const tools::ToolRow& row) {
  return operation_tool(row, generated_input_schema(row.operation));
}

const tools::ToolRow& row_of(const Tool& tool) {
  const tools::ToolRow* row = tools::find_tool(tool.name);
  if (!row) invariant_failed("catalogued tool without a row in the tool table");
  return *row;
}

// A writing tool without a `request_id` of its own takes the shared one.
bool takes_shared_request_id(const tools::ToolRow& row) {
  return !row.read_only && !row.own_request_id;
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

// The receipt of an identified write keeps its request id.
Json request_id_property() {
  return with_member(text_property(store::mcp::kMaxReceiptRequestIdBytes), "description",
                     "Stable HTTP ID; query loss before exact retry.");
}

void add_cross_cutting_arguments(Tool& tool) {
  const tools::ToolRow& row = row_of(tool);
  Json& properties = properties_of(tool);
  if (row.views == tools::Views::FullSummaryAction)
    properties["response_view"] = response_view_property({"full", "summary", "action"});
  if (row.views == tools::Views::FullSummary)
    properties["response_view"] = response_view_property({"full", "summary"});
  if (takes_shared_request_id(row)) properties["request_id"] = request_id_property();
  if (row.conversation == tools::Conversation::Selects ||
      row.conversation == tools::Conversation::NamesSession)
    properties["conversation"] = nullable_property(conversation_property());
  if (row.conversation == tools::Conversation::NamesSession) {
    // The session is named by `session`, by `conversation`, or by both.
    Json& required = required_of(tool);
    auto& names = required.get_ref<Json::array_t&>();
    names.erase(std::remove(names.begin(), names.end(), Json("session")), names.end());
    tool.input_schema["anyOf"] = session_or_conversation();
  }
}

// The words of the arguments that cut across tools, as the executor, the receipts and the session binding
// refuse them: a conversation is one, whichever schema publishes it.
std::vector<MemberBound> cross_cutting_bounds(const tools::ToolRow& row, const Tool& tool) {
  std::vector<MemberBound> bounds;
  if (row.views != tools::Views::None)
    bounds.push_back({.member = "/response_view",
                      .keywords = {"type", "enum"},
                      .words = in_words(hub::kResponseViewRule)});
  if (takes_shared_request_id(row)) {
    bounds.push_back({.member = "/request_id", .keywords = {"type"}, .words = in_words(hub::kRequestIdType)});
    bounds.push_back({.member = "/request_id",
                      .keywords = {"minLength", "maxLength", "pattern"},
                      .words = in_words(store::mcp::kInvalidRequestIdentity)});
  }
  const Json& properties = tool.input_schema.at("properties");
  if (properties.contains("conversation")) {
    // A conversation the binding resolves; the one a start or resume binds is a member of its record.
    if (row.conversation != tools::Conversation::Binds)
      bounds.push_back(
          {.member = "/conversation", .keywords = {"type"}, .words = in_words(lifecycle::kConversationType)});
    bounds.push_back({.member = "/conversation",
                      .keywords = {"minLength", "maxLength", "pattern"},
                      .words = in_words(core::session::kInvalidBindingIdentity)});
  }
  // A session-guarded tool's session is checked for its waits before anything else reads it.
  if (row.waits_gate)
    bounds.push_back(
        {.member = "/session", .keywords = {"pattern"}, .words = in_words(hub::kInvalidSession)});
  return bounds;
}

}  // namespace

MemberBounds member_bounds_of(const std::vector<Tool>& tools) {
  MemberBounds bounds;
  for (const Tool& tool : tools) {
    const tools::ToolRow& row = row_of(tool);
    std::vector<MemberBound> members = cross_cutting_bounds(row, tool);
    if (std::optional<RecordInput> input = tool_input(row.operation)) {
      std::vector<MemberBound> noted = member_bounds(*input);
      members.insert(members.end(), std::make_move_iterator(noted.begin()),
                     std::make_move_iterator(noted.end()));
    }
    if (!members.empty()) bounds.emplace(std::string(tool.name), std::move(members));
  }
  return bounds;
}

std::vector<Tool> child_tool_records() {
  std::vector<Tool> tools;
  tools.reserve(kListed.size());
  for (const tools::ToolRow* row : kListed) tools.push_back(generated_tool(*row));
  return tools;
}

std::vector<Tool> full_tool_catalog() {
  std::vector<Tool> tools = child_tool_records();
  for (Tool& tool : tools) add_cross_cutting_arguments(tool);
  return tools;
}

Tool projects_list_tool() {
  return operation_tool(row_of(tools::Operation::ProjectsList), object_schema(Json::object()));
}

Tool workstream_tool() {
  return generated_tool(row_of(tools::Operation::Workstream));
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
    if (takes_shared_request_id(row_of(tool))) required.push_back("request_id");
    tools.push_back(std::move(tool));
  }
  tools.push_back(workstream_tool());
  return tools;
}

}  // namespace kiv::mcp::schema
