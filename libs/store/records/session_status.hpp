// The words of a session's stored `status`, declared once; the session row's
// guards read them here, below the sessions area that also re-exports them.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/codec/record_declaration.hpp"

namespace kiv::store::records {

enum class SessionStatus : uint8_t { Active, Ended, Interrupted, Incomplete };

}  // namespace kiv::store::records

namespace kiv::core::codec {

KIV_ENUM(store::records::SessionStatus, "active", "ended", "interrupted", "incomplete");

}  // namespace kiv::core::codec

namespace kiv::store::records {

// The stored word of a session status; SQL that sets or compares a session's status takes its word from here.
constexpr std::string_view session_word(SessionStatus status) {
  return core::codec::enum_name(status);
}

// Whether a stored status text is the active status (exactly its word).
constexpr bool session_is_active(std::string_view status) {
  return core::codec::enum_from_name<SessionStatus>(status) == SessionStatus::Active;
}

}  // namespace kiv::store::records
