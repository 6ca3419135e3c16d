// `kiv intake`: `review` scans one project file for sensitive content and
// tells whether an agent may use it as it is, must have it reviewed, or is
// blocked, writing the unfilled review as a draft on request; given a filled
// review instead, it archives that decision bound to the file's exact bytes.
// `inspect` is the full status view, projections refreshed first.
#pragma once

#include "core/errors.hpp"
#include "kiv/dispatch.hpp"
#include "kiv/onboarding_commands.hpp"

namespace kiv::cli::onboarding {

inline constexpr uint64_t kReviewDecisionCap = 1048576;

// Prints its result as JSON whatever --json says (inspect excepted, which is
// the status command's output).
core::Status run_intake(Frame& frame, const IntakeCommand& command);

}  // namespace kiv::cli::onboarding
