// The words of a session's state: its stored `status`, what a resumption does
// with its predecessor's claim (`claim_mode` of "session.resumed") and how a
// session ended (`status` of "session.ended"). Written and read with the record
// codec (codec::to_json, codec::read).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/codec/record_declaration.hpp"
#include "store/records/session_status.hpp"

namespace kiv::store::sessions {

enum class ResumeClaimMode : uint8_t { Inherit, Acquire, None };
enum class SessionEndOutcome : uint8_t { Ended, Interrupted, Incomplete };
using records::SessionStatus;

}  // namespace kiv::store::sessions

namespace kiv::core::codec {

KIV_ENUM(store::sessions::ResumeClaimMode, "inherit", "acquire", "none");
KIV_ENUM(store::sessions::SessionEndOutcome, "ended", "interrupted", "incomplete");

}  // namespace kiv::core::codec

namespace kiv::store::sessions {

using records::session_is_active;
using records::session_word;

// An ending is the closed status of the same word.
static_assert([] {
  for (size_t i = 0; i < core::codec::EnumTraits<SessionEndOutcome>::names.size(); ++i)
    if (core::codec::EnumTraits<SessionEndOutcome>::names[i] !=
        core::codec::EnumTraits<SessionStatus>::names[i + 1])
      return false;
  return true;
}());

}  // namespace kiv::store::sessions
