// How much an event matters, and its stored word.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/codec/record_declaration.hpp"

namespace kiv::core::event_payload {

enum class EventImportance : uint8_t { Low, Normal, High, Critical };

}  // namespace kiv::core::event_payload

namespace kiv::core::codec {

KIV_ENUM(event_payload::EventImportance, "low", "normal", "high", "critical");

}  // namespace kiv::core::codec

namespace kiv::core::event_payload {

// The stored word of an importance; code that sets or compares an event's importance takes its word from
// here.
constexpr std::string_view importance_word(EventImportance importance) {
  return codec::enum_name(importance);
}

// The importance of an event whose writer names none, as its stored word.
inline constexpr std::string_view kDefaultImportance = importance_word(EventImportance::Normal);

}  // namespace kiv::core::event_payload
