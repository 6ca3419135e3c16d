// How much management one piece of work needs, decided from the facts its
// host asserts: undetermined (facts missing), lightweight or continuous.
// Pure rules: the caller passes the current time; nothing is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/errors.hpp"
#include "core/management/management_records.hpp"

namespace kiv::core::management {

// The bytes of an observation's explanatory note.
inline constexpr size_t kMaxNoteBytes = 4096;

inline constexpr std::string_view kObservationMessage =
    "observations require a past/current observed_at, bounded explanatory note and positive unit count when "
    "known";

// Checks an observation a host submits before it is recorded: the sensitive
// screen of its JSON form, then observed_at in 0..now, a non-blank note of at
// most 4096 bytes and a unit count other than 0 when known.
Status validate_observation(const ManagementObservation& observation, int64_t now);

// The decision for one work item. `caller_reasons` (reasons already
// established from runtime history) start the decision's reasons;
// `continuous_retained` keeps a continuous mode recorded earlier. Never fails.
ManagementDecision assess_mode(const std::optional<ManagementObservation>& observation,
                               std::vector<ManagementReason> caller_reasons, bool continuous_retained);

}  // namespace kiv::core::management
