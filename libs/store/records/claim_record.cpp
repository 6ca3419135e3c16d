#include "store/records/claim_record.hpp"

#include "core/codec/record_layout.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::core::codec {

// Every key is written, a missing time or branch as null.
KIV_RECORD_LAYOUT(store::records::ClaimRecord, .min_elements = 11,
                  .fields = {field<&R::id, AsUlid>(), field<&R::project_id, AsUlid>(),
                             field<&R::work_item_id, AsUlid>(), field<&R::session_id, AsUlid>(),
                             field<&R::agent_id>(), field<&R::branch_id, AsUlid>(), field<&R::status>(),
                             field<&R::acquired_at>(), field<&R::expires_at>(), field<&R::released_at>(),
                             field<&R::revision>()});

}  // namespace kiv::core::codec

namespace kiv::store::records {

KIV_ROW_LAYOUT(ClaimRecord, claim_row, column<&R::id, AsUlid>(), column<&R::project_id, AsUlid>(),
               column<&R::work_item_id, AsUlid>(), column<&R::session_id, AsUlid>(), column<&R::agent_id>(),
               column<&R::branch_id, AsUlid>(), column<&R::status>(), column<&R::acquired_at>(),
               column<&R::expires_at>(), column<&R::released_at>(), column<&R::revision>());

core::ClaimRecord core_claim(const ClaimRecord& claim) {
  return core::ClaimRecord{
      .status = claim.status, .released_at = claim.released_at, .expires_at = claim.expires_at};
}

core::Error claims_conflict(const std::vector<ClaimRecord>& live) {
  return core::Error::claim_conflict(core::codec::to_text(live));
}

}  // namespace kiv::store::records
