/*
 * Ties the members of the three ledger records to their codec layouts; the order of fields is the
 * order of keys in the written text, so moving one changes the output.
 */
#include "core/ledger.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

// The array form takes seven or eight elements: section_fingerprint, the last field, may be left
// off and then reads as empty.
KIV_RECORD_LAYOUT(SourceRef, .unknown = Unknown::Skip, .min_elements = 7,
                  .fields = {field<&R::source_id, AsUlid>(), field<&R::locator>(),
                             field<&R::source_revision>(), field<&R::source_fingerprint>(),
                             field<&R::pointer>(), field<&R::start_line>(), field<&R::end_line>(),
                             field<&R::section_fingerprint>()});

KIV_RECORD_LAYOUT(ProjectionMeta, .unknown = Unknown::Skip,
                  .fields = {field<&R::id, AsUlid>(), field<&R::external_key>(), field<&R::revision>(),
                             field<&R::source_ref>()});

// Keys not listed here are skipped on reading, so they are gone when the record is written again.
KIV_RECORD_LAYOUT(Evidence, .unknown = Unknown::Skip,
                  .fields = {field<&R::id, AsUlid>(), field<&R::project_id, AsUlid>(),
                             field<&R::work_item_id, AsUlid>(), field<&R::external_key>(),
                             field<&R::evidence_type>(), field<&R::level>(), field<&R::summary>(),
                             field<&R::locator>(), field<&R::sha256>(), field<&R::source_sha>(),
                             field<&R::command>(), field<&R::scope>(), field<&R::source_ref>(),
                             field<&R::branch_id, AsUlid>(), field<&R::revision>(),
                             field<&R::verified_at>()});

}  // namespace kiv::core::codec
