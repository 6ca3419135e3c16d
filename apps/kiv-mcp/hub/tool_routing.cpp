#include "kiv-mcp/hub/tool_routing.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/query/evidence_currency.hpp"

namespace kiv::mcp::hub {
namespace {

constexpr std::array<std::string_view, 17> kReadTools = {
    "kiv_search",          "kiv_work_get",           "kiv_work_ready",
    "kiv_work_graph",      "kiv_workstream",         "kiv_work_assess",
    "kiv_session_get",     "kiv_work_prepare",       "kiv_session_list",
    "kiv_change_status",   "kiv_projects_list",      "kiv_operation_get",
    "kiv_project_status",  "kiv_change_preview",     "kiv_compaction_get",
    "kiv_context_compile", "kiv_completion_prepare",
};

}  // namespace

bool is_read_tool(std::string_view tool) {
  return std::find(kReadTools.begin(), kReadTools.end(), tool) != kReadTools.end();
}

core::Error request_id_type_error() {
  return core::Error::invalid_input("request_id must be a string");
}

std::optional<core::Json> take_member(core::Json& arguments, std::string_view key) {
  auto it = arguments.find(key);
  if (it == arguments.end()) return std::nullopt;
  core::Json value = std::move(*it);
  arguments.erase(it);
  return value;
}

core::Status check_source_sha(std::optional<std::string_view> source_sha) {
  if (!source_sha || core::query::is_git_object_id(*source_sha)) return {};
  return core::fail(core::Error::invalid_input("source_sha must be a full source hash"));
}

}  // namespace kiv::mcp::hub
