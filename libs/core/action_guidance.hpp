// Advice that travels with many answers: the condition that makes it
// relevant, the records it rests on, the next action, and what must happen
// before it is evaluated again.
#pragma once

#include <string>
#include <string_view>

#include "core/codec/record.hpp"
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
}  // namespace kiv::core::guidance

namespace kiv::core::codec {

KIV_RECORD(ActionGuidance);

}  // namespace kiv::core::codec
