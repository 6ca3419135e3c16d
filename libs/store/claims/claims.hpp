// Claims: the lease by which one session holds one work item. Acquisition is
// shared by every writer that creates a claim (claiming, session start and
// resume) and runs inside the caller's write transaction; claiming and
// releasing are writes of their own.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/time.hpp"
#include "store/events/events.hpp"
#include "store/events/write_transaction.hpp"
#include "store/opening/store_handle.hpp"
#include "store/records/claim_record.hpp"
#include "store/records/session_record.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::claims {

using records::ClaimRecord;

// The longest TTL whose expiry fits a signed 64-bit time whenever the clock
// reads it: the one limit of every claim either program takes, so that a
// caller can refuse a longer one before anything is written.
inline constexpr uint64_t kMaxClaimTtlMs =
    static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - core::kLatestClockMillis);

inline constexpr std::string_view kTtlOverflow = "claim TTL overflow";
inline constexpr std::string_view kExpirationOverflow = "claim expiration overflow";

// The expiry of a claim taken at `now` with `ttl_ms`: none without a TTL.
// InvalidInput "claim TTL must be positive" for 0, kTtlOverflow past the
// signed 64-bit range, kExpirationOverflow past kMaxClaimTtlMs (whatever the
// clock reads now) or when now plus the TTL overflows.
core::Result<std::optional<int64_t>> claim_expiry(int64_t now, std::optional<uint64_t> ttl_ms);

// A claim just taken, and the item's past-expiry claims that taking it expired.
struct AcquiredClaim {
  ClaimRecord claim;
  std::vector<std::string> expired_claim_ids;
};

// Checks the session and the work item's readiness, expires the item's
// past-expiry claims, inserts the new claim and binds `event` to the claim's
// work item, session and branch; the caller writes the claim into its event's
// payload. Must run inside an open write transaction.
core::Result<AcquiredClaim> acquire_claim(sqlite::Connection& connection,
                                          const records::SessionRecord& session,
                                          std::optional<uint64_t> ttl_ms, uint64_t project_revision,
                                          events::NewEvent& event);

// The session claims its work item ("work.claimed").
core::Result<events::WriteResult<ClaimRecord>> claim_work(opening::StoreHandle& store,
                                                          const std::string& project_id,
                                                          uint64_t expected_revision,
                                                          const std::string& session_id,
                                                          std::optional<uint64_t> ttl_ms);

// The holding session gives its claim up ("claim.released", or "claim.expired" once past its expiry).
core::Result<events::WriteResult<ClaimRecord>> release_claim(opening::StoreHandle& store,
                                                             const std::string& project_id,
                                                             uint64_t expected_revision,
                                                             const std::string& session_id,
                                                             const std::string& claim_id);

// NotFound "claim <id>".
core::Result<ClaimRecord> get_claim(sqlite::Connection& connection, const std::string& project_id,
                                    const std::string& claim_id);

// Every claim of the session in the order they were taken: by acquisition time, claims of one millisecond
// as inserted (rowid); NotFound "session <id>".
core::Result<std::vector<ClaimRecord>> list_session_claims(opening::StoreHandle& store,
                                                           const std::string& project_id,
                                                           const std::string& session_id);

// The ids of the session's active claims, ascending.
core::Result<std::vector<std::string>> active_session_claim_ids(sqlite::Connection& connection,
                                                                const std::string& project_id,
                                                                const std::string& session_id);

// Inserts the claim row as given (status "active", revision 1).
core::Status insert_claim(sqlite::Connection& connection, const ClaimRecord& claim);

// Closes every active claim of the session at `now`: "expired" when past its
// expiry, otherwise "released" at `now`.
core::Status close_session_claims(sqlite::Connection& connection, const std::string& project_id,
                                  const std::string& session_id, int64_t now);

}  // namespace kiv::store::claims
