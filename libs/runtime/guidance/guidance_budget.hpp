// The fixed size limit of one piece of action guidance: the four texts, written
// as compact JSON in their declared order, must fit in 1024 bytes so that an
// agent can always be handed its next step whole.
#pragma once

#include <cstddef>

#include "core/action_guidance.hpp"
#include "core/errors.hpp"

namespace kiv::runtime::guidance {

inline constexpr size_t kGuidanceMaxBytes = 1024;

// InvalidInput "action guidance exceeds its fixed byte budget" when the compact
// text is longer than kGuidanceMaxBytes.
core::Status check_guidance_budget(const core::ActionGuidance& guidance);

}  // namespace kiv::runtime::guidance
