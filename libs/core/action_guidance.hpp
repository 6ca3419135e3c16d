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

Result<ActionGuidance> action_guidance_from_json(const Json& value);
// Reads JSON text; a key given twice is refused ("duplicate field").
Result<ActionGuidance> action_guidance_from_text(std::string_view text);
// The value form (keys in byte order) and the text form (when, basis, next_action, recheck).
Json action_guidance_to_json(const ActionGuidance& guidance);
std::string action_guidance_to_text(const ActionGuidance& guidance);

}  // namespace kiv::core::codec
