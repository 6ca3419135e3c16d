#include "runtime/response_view/response_view.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kiv::runtime::response_view {
namespace {

// The member of an object, or null when the object lacks it or is no object.
core::Json member_or_null(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? core::Json(nullptr) : *found;
}

bool is_text(const core::Json& object, std::string_view key, std::string_view text) {
  if (!object.is_object()) return false;
  auto found = object.find(key);
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == text;
}

void drop_selection(core::Json& result, core::Json& omitted) {
  auto context = result.find("context");
  if (context == result.end() || !context->is_object()) return;
  auto work_context = context->find("work_context");
  if (work_context == context->end() || !work_context->is_object()) return;
  for (std::string_view key : {"selected_chunks", "selected_entities"})
    if (work_context->erase(std::string(key)) > 0)
      omitted.push_back("context.work_context." + std::string(key));
}

// The patch of an applied proposal is already in the source; its event's
// payload repeats the patch and the revisions. What stays tells the reader
// what changed and where to find it.
void lift_applied_patch(core::Json& result, core::Json& omitted) {
  auto proposal = result.find("proposal");
  if (proposal == result.end() || !is_text(*proposal, "status", "applied") ||
      !is_text(result, "write_outcome", "applied"))
    return;
  auto patch_member = proposal->find("patch");
  if (patch_member == proposal->end()) return;
  const core::Json patch = std::move(*patch_member);
  proposal->erase(patch_member);
  result["transition"] = member_or_null(patch, "work_action");
  for (std::string_view key : {"changes", "target", "intent"})
    result[std::string(key)] = member_or_null(patch, key);
  omitted.push_back("proposal.patch");

  auto event = result.find("event");
  if (event == result.end() || !event->is_object()) return;
  auto payload_member = event->find("payload");
  if (payload_member == event->end()) return;
  const core::Json payload = std::move(*payload_member);
  event->erase(payload_member);
  core::Json outcome = core::Json::object();
  for (std::string_view key :
       {"released_claim_ids", "source_revision", "target_revision", "after_fingerprint"})
    outcome[std::string(key)] = member_or_null(payload, key);
  (*event)["outcome"] = std::move(outcome);
  omitted.push_back("event.payload");
}

}  // namespace

core::Json shape_response_view(core::Json result) {
  if (!result.is_object()) return result;
  auto ok = result.find("ok");
  if (ok == result.end() || !ok->is_boolean() || !ok->get<bool>()) return result;

  core::Json omitted = core::Json::array();
  if (is_text(result, "stage", "prepared"))
    drop_selection(result, omitted);
  else
    lift_applied_patch(result, omitted);
  if (!omitted.empty())
    result["response_view"] = {{"version", 1}, {"view", "summary"}, {"omitted_fields", std::move(omitted)}};
  return result;
}

}  // namespace kiv::runtime::response_view
