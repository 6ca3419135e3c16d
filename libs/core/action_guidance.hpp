// Advice that travels with many answers: the condition that makes it
// relevant, the records it rests on, the next action, and what must happen
// before it is evaluated again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"

namespace kiv::core {

struct ActionGuidance {
  std::string when;
  std::string basis;
  std::string next_action;
  std::string recheck;
  bool operator==(const ActionGuidance&) const = default;
};

}  // namespace kiv::core

namespace kiv::core::guidance {
// Copies the four texts unchanged, empty ones included.
ActionGuidance new_guidance_item(std::string_view when, std::string_view basis, std::string_view next_action,
                                 std::string_view recheck);

// Guidance rides along in many answers, so its compact text has a fixed
// ceiling whatever texts it was built from.
inline constexpr size_t kGuidanceByteBudget = 1024;

// The compact text must fit kGuidanceByteBudget bytes; a longer one fails
// with InvalidInput "action guidance exceeds its fixed byte budget".
Status check_guidance_budget(const ActionGuidance& guidance);
}  // namespace kiv::core::guidance

namespace kiv::core::codec {

// Readers refuse keys other than the four.
KIV_RECORD(ActionGuidance);

}  // namespace kiv::core::codec
