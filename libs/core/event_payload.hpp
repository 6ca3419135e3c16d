// The check that every event passes before it enters the event log.
#pragma once

#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::core::event_payload {

// Validates an event's type, importance, summary and payload and returns the
// payload's canonical compact JSON text, which is what the log stores.
Result<std::string> validate_new_event(std::string_view event_type, std::string_view importance,
                                       std::string_view summary, const Json& payload);

// True for the runtime's own event types (the reserved families and names).
bool is_builtin_event_type(std::string_view event_type);

}  // namespace kiv::core::event_payload
