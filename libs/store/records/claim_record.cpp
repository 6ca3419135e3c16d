#include "store/records/claim_record.hpp"

#include "store/sqlite/row_layout.hpp"

namespace kiv::store::records {

KIV_ROW_LAYOUT(ClaimRecord, claim_row, column<&R::id, AsUlid>(), column<&R::project_id, AsUlid>(),
               column<&R::work_item_id, AsUlid>(), column<&R::session_id, AsUlid>(), column<&R::agent_id>(),
               column<&R::branch_id, AsUlid>(), column<&R::status>(), column<&R::acquired_at>(),
               column<&R::expires_at>(), column<&R::released_at>(), column<&R::revision>());

core::ClaimRecord core_claim(const ClaimRecord& claim) {
  return core::ClaimRecord{
      .status = claim.status, .released_at = claim.released_at, .expires_at = claim.expires_at};
}

}  // namespace kiv::store::records
