/*
 * Decides whether a mutation request may stand, and names the operation it performs.
 * validate_request runs its checks in a fixed order and returns the first failure; a host edit
 * goes to check_host_edit, which adds the demands of its action. Nothing is stored or changed, so
 * the outcome rests on the patch and the clock alone.
 */
#include "core/mutation/request.hpp"

#include <algorithm>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/mutation/host_edit.hpp"
#include "core/ordinary/ordinary_policy.hpp"
#include "core/ordinary_records.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "core/work_action/work_action.hpp"

namespace kiv::core::mutation {
namespace {

// Compares by exact case: `id` is reserved, `ID` is not.
bool is_reserved_key(std::string_view key) {
  return std::find(kReservedChangeKeys.begin(), kReservedChangeKeys.end(), key) != kReservedChangeKeys.end();
}

Status check_draft_activation(const MutationPatch& patch) {
  // The whole object is compared, so a second change beside the right status is refused too.
  const Json planned = {{"status", "planned"}};
  if (patch.target.kind != EntityKind::WorkItem || !json::json_equal(patch.changes, planned))
    return fail(Error::rule_violation("draft activation only declares the planned state of one work item"));
  return {};
}

Status check_ordinary_confirmation(const MutationPatch& patch, const HostEditBinding& edit,
                                   const Clock& clock) {
  auto member = patch.changes.find("ordinary_completion");
  // A missing member is read as null, so the reader reports a type error and end() is never
  // dereferenced.
  KIV_TRY_ASSIGN(
      core::OrdinaryCompletion completion,
      codec::read<core::OrdinaryCompletion>(member == patch.changes.end() ? Json(nullptr) : *member));
  // The completion's own criteria stand in for the current ones here; the
  // store's gate checks them against the work item as it reads now.
  KIV_TRY(ordinary::validate_ordinary_completion(completion, patch.target.meta.external_key,
                                                 completion.acceptance, clock));
  const Status unchanged = fail(Error::rule_violation(
      "ordinary confirmation cannot change its actor, policy, scope or engineering metadata"));
  auto status = patch.changes.find("status");
  // Exactly two changes, the status and the completion read above, so no other field can come
  // along. The actor and request key must equal the host edit's, which ties the confirmation to
  // the request carrying it.
  if (patch.target.kind != EntityKind::WorkItem || patch.changes.size() != 2 ||
      status == patch.changes.end() || !json::json_equal(*status, Json("completed")) ||
      completion.actor != edit.actor || completion.request_key != edit.request_key)
    return unchanged;
  KIV_TRY_ASSIGN(std::optional<core::OrdinaryWorkPolicy> source_policy,
                 ordinary::ordinary_work_policy_from_options(patch.source_config, clock));
  // A source without a policy is refused just like one whose policy differs from the completion's
  // copy.
  if (!source_policy || *source_policy != completion.policy) return unchanged;
  return {};
}

Status check_host_edit(const MutationPatch& patch, const HostEditBinding& edit, const Clock& clock) {
  // Runs before the work-action test, so a malformed binding is reported first when both rules are
  // broken.
  KIV_TRY(validate_host_edit(edit));
  if (patch.work_action)
    return fail(Error::invalid_input("host edits cannot impersonate Agent work actions"));
  switch (edit.action) {
    case HostEditAction::Fields:
      return {};
    case HostEditAction::ActivateDraft:
      return check_draft_activation(patch);
    case HostEditAction::ConfirmOrdinary:
      return check_ordinary_confirmation(patch, edit, clock);
  }
  return {};
}

// The pointer is tested for presence before it is dereferenced, so an unset one simply makes the
// target inexact.
bool exact_target(const MutationPatch& patch) {
  const ProjectionMeta& meta = patch.target.meta;
  const SourceRef& ref = meta.source_ref;
  return !text::is_blank(meta.external_key) && meta.revision != 0 && ref.source_revision != 0 &&
         !ref.locator.empty() && patch.source_config.is_object() &&
         hash::is_sha256_fingerprint(ref.source_fingerprint) && ref.pointer && !text::is_blank(*ref.pointer);
}

}  // namespace

Status validate_request(const MutationPatch& patch, const Clock& clock) {
  const Json value = codec::to_json(patch);
  // A stored proposal is read back by the JSON reader, which refuses what this would let through.
  KIV_TRY(json::check_readable(value, "proposal"));
  // Screens the whole value, so a secret in the source configuration is found as well as one in
  // the changes.
  KIV_TRY(secrets::reject_secret_value(value));

  // The limit counts bytes, not characters: 1365 three-byte characters make 4095 and fit, while
  // 1366 make 4098 and do not.
  if (patch.version != 1 || text::is_blank(patch.intent) || patch.intent.size() > kMaxIntentBytes)
    return fail(Error::invalid_input("proposal requires patch version 1 and an intent of 1..4096 bytes"));

  if (!patch.changes.is_object() || patch.changes.empty())
    return fail(Error::invalid_input("proposal changes must be a nonempty object of field replacements"));
  // get_ref throws on a value of another type, so the object test above has to come first.
  for (const auto& [key, value] : patch.changes.get_ref<const Json::object_t&>())
    if (text::is_blank(key) || is_reserved_key(key))
      return fail(Error::invalid_input("proposal cannot change identity or source-binding fields"));

  // Counts the entire request, target and configuration included, not just the changes.
  if (codec::to_text(patch).size() > kMaxPatchBytes)
    return fail(Error::invalid_input(std::string(kPatchSizeRule)));

  if (patch.work_action) {
    if (patch.target.kind != EntityKind::WorkItem)
      return fail(Error::invalid_input("work actions require an exact WorkItem target"));
    KIV_TRY(work_action::validate_action_patch(*patch.work_action, patch.changes));
  }

  if (patch.host_edit) KIV_TRY(check_host_edit(patch, *patch.host_edit, clock));

  // Comes last, so a fault in the changes or the action is reported before an inexact target.
  if (!exact_target(patch))
    return fail(Error::invalid_input(
        "proposal requires an exact indexed target, pointer, source fingerprint and configuration"));
  return {};
}

std::string_view operation_name(const MutationPatch& patch) {
  // A host edit is not looked at here; only a work action changes the name.
  if (!patch.work_action) return "update_fields";
  switch (patch.work_action->action) {
    case WorkAction::Progress:
      return "work.progress";
    case WorkAction::Block:
      return "work.block";
    case WorkAction::Unblock:
      return "work.unblock";
    case WorkAction::Cancel:
      return "work.cancel";
    case WorkAction::Reopen:
      return "work.reopen";
    case WorkAction::Complete:
      return "work.complete";
  }
  return "update_fields";
}

}  // namespace kiv::core::mutation
