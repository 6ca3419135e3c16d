// Two words that session payloads carry: what a resumption does with its
// predecessor's claim (`claim_mode` of "session.resumed") and how a session
// ended (`status` of "session.ended"). Written and read with the record codec
// (codec::to_json, codec::read).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/codec/record.hpp"

namespace kiv::store::sessions {

enum class ResumeClaimMode : uint8_t { Inherit, Acquire, None };
enum class SessionEndOutcome : uint8_t { Ended, Interrupted, Incomplete };

}  // namespace kiv::store::sessions

namespace kiv::core::codec {

KIV_ENUM(store::sessions::ResumeClaimMode, "inherit", "acquire", "none");
KIV_ENUM(store::sessions::SessionEndOutcome, "ended", "interrupted", "incomplete");

}  // namespace kiv::core::codec
