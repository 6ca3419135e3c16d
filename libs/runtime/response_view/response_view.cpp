/*
 * Shortens a successful work command result and keeps a list of the dotted paths it removed. The
 * `stage` member picks one of two reductions: a prepared stage loses its selections, any other
 * result is tried as an applied proposal. Both reductions edit the same `result` and append to the
 * same `omitted` array, in the order of removal. The array then decides whether the result gets a
 * `response_view` member at all.
 */
#include "runtime/response_view/response_view.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/response_view/internal/view_members.hpp"

namespace kiv::runtime::response_view {
namespace {

using internal::is_text;
using internal::is_true;
using internal::member_at;
using internal::member_or_null;

// `erase` by key returns how many members went, so a path is listed only when its key was there.
// An empty array under the key counts as removed too.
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
  // Both the proposal's own status and the command's write outcome must say "applied"; with either
  // one different the patch stays where it is.
  if (proposal == result.end() || !is_text(member_at(*proposal, {"status"}), "applied") ||
      !is_text(member_at(result, {"write_outcome"}), "applied"))
    return;
  auto patch_member = proposal->find("patch");
  if (patch_member == proposal->end()) return;
  // Moved out before the erase destroys the member, because the lifts below read from it.
  const core::Json patch = std::move(*patch_member);
  proposal->erase(patch_member);
  // `work_action` is the one member that changes its name on the way up. Members the patch lacks
  // are written as null, so a reader finds all four keys after a lift.
  result["transition"] = member_or_null(patch, {"work_action"});
  for (std::string_view key : {"changes", "target", "intent"})
    result[std::string(key)] = member_or_null(patch, {key});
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
    outcome[std::string(key)] = member_or_null(payload, {key});
  (*event)["outcome"] = std::move(outcome);
  omitted.push_back("event.payload");
}

}  // namespace

core::Json shape_response_view(core::Json result) {
  if (!is_true(member_at(result, {"ok"}))) return result;

  core::Json omitted = core::Json::array();
  if (is_text(member_at(result, {"stage"}), "prepared"))
    drop_selection(result, omitted);
  else
    lift_applied_patch(result, omitted);
  // Nothing removed means no marker, and the result goes back unchanged.
  if (!omitted.empty())
    result["response_view"] = {{"version", 1}, {"view", "summary"}, {"omitted_fields", std::move(omitted)}};
  return result;
}

}  // namespace kiv::runtime::response_view
