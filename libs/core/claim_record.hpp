// A work item's claim as the core's rules read it. The store fills it from its
// own records; the core never opens the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kiv::core {

// A work item's claim by a session. `status` is "active", "released" or "expired".
struct ClaimRecord {
  std::string status;
  std::optional<int64_t> released_at;
  std::optional<int64_t> expires_at;
  bool operator==(const ClaimRecord&) const = default;
};

}  // namespace kiv::core
