// Taking and giving back a session's claim on its work item, as one change:
// an acquire for a lease of the caller's length (none: the default one), or
// the release of a claim the session holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/errors.hpp"
#include "runtime/facade/store_facade.hpp"
#include "store/events/events.hpp"
#include "store/records/claim_record.hpp"

namespace kiv::runtime::session {

struct AcquireClaim {
  std::optional<uint64_t> ttl_ms;
};
struct ReleaseClaim {
  std::string claim_id;
};
struct ClaimChange {
  std::string session_id;
  uint64_t expected_revision = 0;
  std::variant<AcquireClaim, ReleaseClaim> change;
};

core::Result<store::events::WriteResult<store::records::ClaimRecord>> change_claim(
    facade::ProjectHandle& project, const ClaimChange& request);

}  // namespace kiv::runtime::session
