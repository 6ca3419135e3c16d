// The words of a session's state: its stored `status`, what a resumption does
// with its predecessor's claim (`claim_mode` of "session.resumed") and how a
// session ended (`status` of "session.ended"). Written and read with the record
// codec (codec::to_json, codec::read).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/codec/record.hpp"

namespace kiv::store::sessions {

enum class ResumeClaimMode : uint8_t { Inherit, Acquire, None };
enum class SessionEndOutcome : uint8_t { Ended, Interrupted, Incomplete };
enum class SessionStatus : uint8_t { Active, Ended, Interrupted, Incomplete };

}  // namespace kiv::store::sessions

namespace kiv::core::codec {

KIV_ENUM(store::sessions::ResumeClaimMode, "inherit", "acquire", "none");
KIV_ENUM(store::sessions::SessionEndOutcome, "ended", "interrupted", "incomplete");
KIV_ENUM(store::sessions::SessionStatus, "active", "ended", "interrupted", "incomplete");

}  // namespace kiv::core::codec

namespace kiv::store::sessions {

// The stored word of a session status; SQL that sets or compares a session's status takes its word from here.
constexpr std::string_view session_word(SessionStatus status) {
  return core::codec::enum_name(status);
}

// Whether a stored status text is the active status (exactly its word).
constexpr bool session_is_active(std::string_view status) {
  return core::codec::enum_from_name<SessionStatus>(status) == SessionStatus::Active;
}

// An ending is the closed status of the same word.
static_assert([] {
  for (size_t i = 0; i < core::codec::EnumTraits<SessionEndOutcome>::names.size(); ++i)
    if (core::codec::EnumTraits<SessionEndOutcome>::names[i] !=
        core::codec::EnumTraits<SessionStatus>::names[i + 1])
      return false;
  return true;
}());

}  // namespace kiv::store::sessions
