#include "core/claim_record.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

// Every key is written, a missing time or branch as null.
KIV_RECORD_LAYOUT(ClaimRecord, .min_elements = 11,
                  .fields = {field<&R::id, AsUlid>(), field<&R::project_id, AsUlid>(),
                             field<&R::work_item_id, AsUlid>(), field<&R::session_id, AsUlid>(),
                             field<&R::agent_id>(), field<&R::branch_id, AsUlid>(), field<&R::status>(),
                             field<&R::acquired_at>(), field<&R::expires_at>(), field<&R::released_at>(),
                             field<&R::revision>()});

}  // namespace kiv::core::codec
