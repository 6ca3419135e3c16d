// Work actions: progress, block, unblock, cancel, reopen and complete move a
// work item between statuses in its source ledger. The ledger stays
// authoritative, so an action never writes the status itself: it becomes a
// proposal whose immutable binding names the action and both statuses and
// whose changes are the small patch built and checked here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/catalog.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/completion/completion_records.hpp"
#include "core/errors.hpp"
#include "core/ledger.hpp"

namespace kiv::core::work_action {

// The immutable binding of a work-action proposal.
struct WorkActionBinding {
  WorkAction action = WorkAction::Progress;
  WorkStatus from = WorkStatus::Unknown;
  WorkStatus to = WorkStatus::Unknown;
  std::optional<completion::CompletionBinding> completion;  // present only for `complete`
  bool operator==(const WorkActionBinding&) const = default;
};

// What a caller asks for. The reason is bounded here but kept by the caller
// for the proposal; it never enters the patch.
struct WorkActionRequest {
  WorkAction action = WorkAction::Progress;
  std::string reason;
  std::optional<std::string> next_action;
  std::optional<std::string> summary;
  std::optional<std::string> blocker;
};

// The binding and the patch of the item's fields (keys in byte order).
struct WorkActionPatch {
  WorkActionBinding binding;
  Json patch;
};

}  // namespace kiv::core::work_action

namespace kiv::core::work_action {

// The bytes of an action's reason, next action and blocker, and of a progress summary.
inline constexpr size_t kMaxActionTextBytes = 4096;
inline constexpr size_t kMaxActionSummaryBytes = 16384;

// Lenient status parse of the ledger mappings: a canonical name other than
// "unknown" yields its status; every other text yields WorkStatus::Unknown.
WorkStatus work_status_from_name(std::string_view name);

// Capitalised names used in messages: "Progress", "InProgress", ...
std::string_view action_display_name(WorkAction action);
std::string_view status_display_name(WorkStatus status);
// The event recorded when an applied action lands: "work.progressed", ...
std::string_view event_type(WorkAction action);

// The target status of `action` from `current`, or InvalidTransition.
Result<WorkStatus> resulting_status(WorkAction action, WorkStatus current);

// Present, non-blank and at most `limit` bytes, else
// InvalidInput bounded_text_rule(name, limit).
Status require_bounded_text(const std::optional<std::string>& text, size_t limit, std::string_view name);
// "{name} must contain 1..{limit} bytes".
std::string bounded_text_rule(std::string_view name, size_t limit);

Result<WorkActionPatch> build_action_patch(const WorkActionRequest& request, WorkStatus current,
                                           bool carries_ordinary_completion);
Result<WorkActionPatch> build_action_patch(const WorkActionRequest& request, const WorkItem& item);

// Checks any patch against its binding; stored proposals are re-checked with it.
Status validate_action_patch(const WorkActionBinding& binding, const Json& patch);

}  // namespace kiv::core::work_action

namespace kiv::core::codec {

KIV_RECORD(work_action::WorkActionBinding);

}  // namespace kiv::core::codec
