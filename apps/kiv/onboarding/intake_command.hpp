// `kiv intake review` scans one project file for sensitive content and
// tells whether an agent may use it as it is, must have it reviewed, or is
// blocked, writing the unfilled review as a draft on request; given a filled
// review instead, it archives that decision bound to the file's exact bytes.
// (`intake inspect` is the status command's full view.)
#pragma once

#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/onboarding/onboarding_commands.hpp"
#include "runtime/operations/intake_handlers.hpp"

namespace kiv::cli::onboarding {

inline constexpr uint64_t kReviewDecisionCap = 1048576;

// Prints its result as JSON whatever --json says.
core::Status run_intake_review(
    Frame& frame, const IntakeReviewArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::IntakeReview> handler);

}  // namespace kiv::cli::onboarding
