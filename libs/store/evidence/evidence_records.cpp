/*
 * Gives the codec the fields of EvidenceDraft, which lets record_evidence scan a whole draft as
 * JSON.
 */
#include "store/evidence/evidence_records.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

// Of the fields, branch_id alone is declared with AsUlid; the others name no form of their own.
KIV_RECORD_LAYOUT(store::evidence::EvidenceDraft,
                  .fields = {field<&R::external_key>(), field<&R::work_item_key>(),
                             field<&R::evidence_type>(), field<&R::level>(), field<&R::summary>(),
                             field<&R::locator>(), field<&R::sha256>(), field<&R::source_sha>(),
                             field<&R::command>(), field<&R::scope>(), field<&R::branch_id, AsUlid>(),
                             field<&R::verified_at>()});

}  // namespace kiv::core::codec
