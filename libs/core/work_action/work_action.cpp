/*
 * Holds the rules for changing a work item's status through an action: which source states each
 * action accepts, which state follows, and which keys its patch may or must carry. A request is
 * turned into a binding (action, source, target) and a JSON patch, and the builder passes both
 * through the same validator that callers can use on a patch they already have. The transition
 * switch is the one source of target states; the validator recomputes the target from it and
 * compares. Failures come back as error results, and nothing here changes a work item.
 */
#include "core/work_action/work_action.hpp"

#include <fmt/format.h>

#include <array>

#include "core/codec/record_layout.hpp"
#include "core/completion/acceptance.hpp"
#include "core/text.hpp"

namespace kiv::core::codec {

// The first three fields are required, which gives the minimum of 3; completion is left out when
// absent.
KIV_RECORD_LAYOUT(work_action::WorkActionBinding, .min_elements = 3,
                  .fields = {field<&R::action>(), field<&R::from>(), field<&R::to>(),
                             field<&R::completion>().omit_when_absent()});

}  // namespace kiv::core::codec

namespace kiv::core::work_action {

namespace {

// This table and the two below are indexed by the enum's numeric value without a bounds check, so
// their order must match the enum declarations and a new enumerator needs its entry here.
constexpr std::array<std::string_view, 6> kActionNames{"Progress", "Block",  "Unblock",
                                                       "Cancel",   "Reopen", "Complete"};
constexpr std::array<std::string_view, 9> kStatusNames{
    "Draft", "Planned", "Ready", "Claimed", "InProgress", "Blocked", "Completed", "Cancelled", "Unknown"};
constexpr std::array<std::string_view, 6> kEvents{"work.progressed", "work.blocked",  "work.unblocked",
                                                  "work.cancelled",  "work.reopened", "work.completed"};

constexpr size_t kTextLimit = kMaxActionTextBytes;
constexpr size_t kSummaryLimit = kMaxActionSummaryBytes;

// For these actions the builder writes a null blocker and the validator insists on finding one.
bool clears_blocker(WorkAction a) {
  return a == WorkAction::Unblock || a == WorkAction::Cancel || a == WorkAction::Reopen;
}

// A value that is not a string becomes nullopt, which require_bounded_text refuses just like a
// missing text.
std::optional<std::string> text_of(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

Error unauthorized(std::string_view key) {
  return Error::invalid_input(fmt::format("field {} is not authorized by this work action", key));
}

// One member of the patch against the action's key table.
Status check_member(WorkAction action, const std::string& key, const Json& value) {
  if (key == "status") return {};  // already compared with the target
  if (key == "next_action") {
    if (action == WorkAction::Complete) return fail(unauthorized(key));
    return require_bounded_text(text_of(value), kTextLimit, key);
  }
  if (key == "summary") {
    if (action != WorkAction::Progress) return fail(unauthorized(key));
    return require_bounded_text(text_of(value), kSummaryLimit, key);
  }
  if (key == "blocker") {
    if (action == WorkAction::Block) return require_bounded_text(text_of(value), kTextLimit, key);
    // Null is the one blocker value these actions may carry; a text would set a blocker where they
    // must clear it.
    if (clears_blocker(action) && value.is_null()) return {};
    return fail(unauthorized(key));
  }
  if (key == "ordinary_completion") {
    if (action == WorkAction::Reopen && value.is_null()) return {};
    return fail(unauthorized(key));
  }
  if (key == "evidence" || key == "verification" || key == "evidence_level") {
    if (action == WorkAction::Complete) return {};
    return fail(unauthorized(key));
  }
  // Unlisted keys are refused, so a new patch key stays rejected until it gets a rule above.
  return fail(unauthorized(key));
}

}  // namespace

std::string_view action_display_name(WorkAction a) {
  return kActionNames[static_cast<size_t>(a)];
}
std::string_view status_display_name(WorkStatus s) {
  return kStatusNames[static_cast<size_t>(s)];
}
std::string_view event_type(WorkAction a) {
  return kEvents[static_cast<size_t>(a)];
}

// The target stays empty for any pair not listed, which then becomes the error. Draft and Unknown
// appear in no case, so no action leaves them. Progress on InProgress is allowed and keeps the
// state.
Result<WorkStatus> resulting_status(WorkAction action, WorkStatus current) {
  using S = WorkStatus;
  std::optional<S> target;
  switch (action) {
    case WorkAction::Progress:
      if (current == S::Planned || current == S::Ready || current == S::Claimed || current == S::InProgress)
        target = S::InProgress;
      break;
    case WorkAction::Block:
      if (current == S::InProgress) target = S::Blocked;
      break;
    case WorkAction::Unblock:
      if (current == S::Blocked) target = S::InProgress;
      break;
    case WorkAction::Cancel:
      if (current == S::Planned || current == S::Ready || current == S::Claimed || current == S::InProgress ||
          current == S::Blocked)
        target = S::Cancelled;
      break;
    case WorkAction::Reopen:
      if (current == S::Completed || current == S::Cancelled) target = S::Planned;
      break;
    case WorkAction::Complete:
      if (current == S::InProgress) target = S::Completed;
      break;
  }
  if (!target)
    return fail(Error::invalid_transition(fmt::format(
        "cannot {} work with source state {}", action_display_name(action), status_display_name(current))));
  return *target;
}

std::string bounded_text_rule(std::string_view name, size_t limit) {
  return fmt::format("{} must contain 1..{} bytes", name, limit);
}

// The limit counts bytes, not characters: with a limit of 4, "é é" has 3 characters but 5 bytes
// and fails. Blank text fails at any length.
Status require_bounded_text(const std::optional<std::string>& t, size_t limit, std::string_view name) {
  if (!t || text::is_blank(*t) || t->size() > limit)
    return fail(Error::invalid_input(bounded_text_rule(name, limit)));
  return {};
}

// The reason is checked but not written into the patch. Since the binding built here has no
// completion, a Complete request from InProgress ends in the validator's evidence_missing error.
Result<WorkActionPatch> build_action_patch(const WorkActionRequest& request, WorkStatus current,
                                           bool carries_ordinary_completion) {
  KIV_TRY(require_bounded_text(request.reason, kTextLimit, "reason"));
  KIV_TRY_ASSIGN(WorkStatus target, resulting_status(request.action, current));
  Json patch = Json::object();
  patch["status"] = codec::to_json(target);
  if (request.next_action) patch["next_action"] = *request.next_action;
  if (request.summary) patch["summary"] = *request.summary;
  // A blocker text in the request is kept even for a clearing action, so the validator refuses it
  // instead of a null silently replacing it.
  if (request.blocker)
    patch["blocker"] = *request.blocker;
  else if (clears_blocker(request.action))
    patch["blocker"] = nullptr;
  // The key appears only when there is a completion to clear.
  if (request.action == WorkAction::Reopen && carries_ordinary_completion)
    patch["ordinary_completion"] = nullptr;
  WorkActionBinding binding{request.action, current, target, std::nullopt};
  KIV_TRY(validate_action_patch(binding, patch));
  return WorkActionPatch{std::move(binding), std::move(patch)};
}

Result<WorkActionPatch> build_action_patch(const WorkActionRequest& request, const WorkItem& item) {
  return build_action_patch(request, item.status, item.ordinary_completion.has_value());
}

// Checks the binding first, then the patch against it, because the target status and the permitted
// keys both depend on the action. The first failure is returned.
Status validate_action_patch(const WorkActionBinding& binding, const Json& patch) {
  const WorkAction action = binding.action;
  if (action == WorkAction::Complete) {
    if (!binding.completion)
      return fail(
          Error::evidence_missing("completion action requires immutable acceptance and evidence bindings"));
    KIV_TRY(completion::check_acceptance_mapping(*binding.completion));
  } else if (binding.completion) {
    return fail(Error::invalid_input("only completion may carry a completion binding"));
  }
  // The target is derived again from action and source, so a binding that claims Block leads from
  // InProgress to Completed is refused.
  KIV_TRY_ASSIGN(WorkStatus target, resulting_status(action, binding.from));
  if (binding.to != target)
    return fail(Error::invalid_transition("work action target state disagrees with its transition"));
  if (!patch.is_object()) return fail(Error::invalid_input("work action patch must be an object"));
  auto status = patch.find("status");
  if (status == patch.end() || !json::json_equal(*status, codec::to_json(target)))
    return fail(Error::invalid_input("work action patch must contain its exact target status"));
  // This loop sees only keys that are present; the checks after it catch required ones that are
  // missing. A Progress patch holding just its status passes here and fails on next_action.
  for (const auto& [key, value] : patch.items()) KIV_TRY(check_member(action, key, value));

  if (action == WorkAction::Progress || action == WorkAction::Unblock || action == WorkAction::Reopen) {
    auto it = patch.find("next_action");
    KIV_TRY(require_bounded_text(it == patch.end() ? std::nullopt : text_of(*it), kTextLimit, "next_action"));
  }
  if (action == WorkAction::Block) {
    auto it = patch.find("blocker");
    KIV_TRY(require_bounded_text(it == patch.end() ? std::nullopt : text_of(*it), kTextLimit, "blocker"));
  }
  // An absent blocker is not enough: the null must be written out, so the patch itself states that
  // the blocker is removed.
  if (clears_blocker(action)) {
    auto it = patch.find("blocker");
    if (it == patch.end() || !it->is_null())
      return fail(Error::invalid_input("this action must explicitly clear the source blocker"));
  }
  return {};
}

// An unrecognized name gives Unknown rather than an error, and resulting_status then refuses every
// action from it.
WorkStatus work_status_from_name(std::string_view name) {
  auto s = codec::enum_from_name<WorkStatus>(name);
  if (!s || *s == WorkStatus::Unknown) return WorkStatus::Unknown;
  return *s;
}

}  // namespace kiv::core::work_action
