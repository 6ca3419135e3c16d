// Work edits: an agent's change of the plain text fields of one work item
// (title, summary, priority, next_action). A work edit is a host save of a
// `fields` change made by a delegated agent and always reviewed: a preview
// plans it and shows the current and new values, an apply submits the
// reviewed preview. Receipts, locks, status and recovery are the host save's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/host_save/host_save_apply.hpp"
#include "runtime/host_save/host_save_records.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::work_edit {

inline constexpr std::string_view kTextFieldsOnly =
    "work edit accepts text fields title, summary, priority and next_action; use dedicated work actions for "
    "lifecycle/ownership/completion and reviewed batch changes for other fields";
inline constexpr std::string_view kDelegatedOnly =
    "work edit records delegated-agent provenance and always requires a reviewed preview";
inline constexpr std::string_view kFingerprintRequired =
    "work edit apply requires the source_fingerprint returned by preview";

// What an apply repeats of the preview it was shown.
struct WorkEditReview {
  uint64_t expected_revision = 0;
  std::string expected_preview;
};

// Without a review the preview answer (its outcome's completion is success);
// with one the apply answer and the status host save submission reported.
core::Result<host_save::HostSaveOutcome> edit_work_fields(store::opening::StoreHandle& store,
                                                          const std::filesystem::path& root,
                                                          host_save::HostSaveRequest request,
                                                          const std::optional<WorkEditReview>& review);

}  // namespace kiv::runtime::work_edit
