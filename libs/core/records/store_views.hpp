// Plain views of the store rows that core rules read. The store fills them
// from its own records; the core never opens the store. Only the columns the
// core's rules touch are here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"

namespace kiv::core {

// One active registered source, as branch closing records its version.
struct SourceRow {
  std::string id;  // ULID
  uint64_t revision = 0;
  std::string fingerprint;  // "sha256:" + 64 hex
  std::string locator;
  bool operator==(const SourceRow&) const = default;
};

// The status of a stored proposal; the first three are open.
enum class ProposalStatus : uint8_t { Draft, Ready, Approved, Applied, Conflict, Rejected, Failed };

// A stored mutation proposal: its immutable binding and envelope.
struct MutationProposal {
  Json patch;                 // the request's binding, in its mutation record form
  std::string mutation_type;  // the operation name recorded at creation
  std::string source_id;      // ULID
  std::string base_fingerprint;
  ProposalStatus status = ProposalStatus::Draft;
};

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

KIV_ENUM(ProposalStatus, "draft", "ready", "approved", "applied", "conflict", "rejected", "failed");
KIV_ENUM(ClaimStatus, "active", "released", "expired");

}  // namespace kiv::core::codec
