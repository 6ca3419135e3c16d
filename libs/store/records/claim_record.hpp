// A claim row of the store: a session's hold on a work item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/claim_record.hpp"
#include "core/codec/record.hpp"
#include "core/errors.hpp"
#include "store/sqlite/row.hpp"

namespace kiv::store::records {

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

// The `claims` columns in table order.
const sqlite::RowLayout<ClaimRecord>& claim_row();

// The active claims of one work item as the readiness statement selects them
// (id, session_id, agent_id, branch_id, status, acquired_at, expires_at,
// released_at, revision): the project and work item are those it ran with.
const sqlite::RowLayout<ClaimRecord>& work_item_claim_row();
core::Result<std::vector<ClaimRecord>> read_work_item_claims(sqlite::Statement& rows,
                                                             const std::string& project_id,
                                                             const std::string& work_item_id);

// The claim as the core's rules read it.
core::ClaimRecord core_claim(const ClaimRecord& claim);

// The refusal of a claim on work that others hold: ClaimConflict whose text is
// the compact list of the live claims, in the order given (ascending id).
core::Error claims_conflict(const std::vector<ClaimRecord>& live);

}  // namespace kiv::store::records

namespace kiv::core::codec {
KIV_RECORD(store::records::ClaimRecord);
}  // namespace kiv::core::codec
