// A work item's claim as the core's rules read it. The store fills it from its
// own records; the core never opens the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/record.hpp"

namespace kiv::core {

enum class ClaimStatus : uint8_t { Active, Released, Expired };

// A work item's claim by a session. `status` is the stored text of a
// ClaimStatus; a text that names none is no status at all.
struct ClaimRecord {
  std::string status;
  std::optional<int64_t> released_at;
  std::optional<int64_t> expires_at;
  bool operator==(const ClaimRecord&) const = default;
};

}  // namespace kiv::core

namespace kiv::core::codec {

KIV_ENUM(ClaimStatus, "active", "released", "expired");

}  // namespace kiv::core::codec
