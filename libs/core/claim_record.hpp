// A work item's claim. The store reads and writes it; the core's rules read it and never open the
// store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/record_declaration.hpp"

namespace kiv::core {

enum class ClaimStatus : uint8_t { Active, Released, Expired };

// A session's hold on a work item, as the store's `claims` row keeps it and the core's rules read
// it. `status` is the stored text of a ClaimStatus; a text that names none is no status at all.
struct ClaimRecord {
  std::string id;            // ULID
  std::string project_id;    // ULID
  std::string work_item_id;  // ULID
  std::string session_id;    // ULID
  std::string agent_id;
  std::optional<std::string> branch_id;
  std::string status;  // "active", "released" or "expired"
  int64_t acquired_at = 0;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> released_at;
  uint64_t revision = 0;
  bool operator==(const ClaimRecord&) const = default;
};

}  // namespace kiv::core

namespace kiv::core::codec {

KIV_ENUM(ClaimStatus, "active", "released", "expired");
KIV_RECORD(ClaimRecord);

}  // namespace kiv::core::codec

namespace kiv::core {

// The stored word of a claim status; SQL that sets or compares a claim's status takes its word from here.
constexpr std::string_view claim_word(ClaimStatus status) {
  return codec::enum_name(status);
}

}  // namespace kiv::core
