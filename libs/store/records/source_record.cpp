/*
 * Gives registered sources their row mapping and JSON forms, and cuts a loaded row down to the
 * snapshot used in source events. A `Source` comes from the row layout; `source_state` then copies
 * its members and adds the active flag, which the row layout does not read.
 */
#include "store/records/source_record.hpp"

#include "core/codec/record_layout.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::core::codec {

// Unknown keys are passed over, but no member is marked as defaulted here, unlike `config` in the
// layout below.
KIV_RECORD_LAYOUT(store::records::SourceState, .unknown = Unknown::Skip,
                  .fields = {field<&R::id, AsUlid>(), field<&R::domain>(), field<&R::role>(),
                             field<&R::locator>(), field<&R::format>(), field<&R::adapter>(),
                             field<&R::revision>(), field<&R::fingerprint>(), field<&R::freshness>(),
                             field<&R::active>()});
// A copied source row passes over keys it does not know, and one without its configuration reads with null.
KIV_RECORD_LAYOUT(store::records::Source, .name = "Source", .unknown = Unknown::Skip,
                  .fields = {field<&R::id, AsUlid>(), field<&R::project_id, AsUlid>(), field<&R::domain>(),
                             field<&R::role>(), field<&R::locator>(), field<&R::format>(),
                             field<&R::adapter>(), field<&R::revision>(), field<&R::fingerprint>(),
                             field<&R::freshness>(), field<&R::config>().defaulted()});

}  // namespace kiv::core::codec

namespace kiv::store::records {

// `config` is the one member whose column has another name, `config_json`, and it is converted
// from JSON text. `active` is not among these columns, so a reader that needs it has to select it
// after them.
KIV_ROW_LAYOUT(Source, source_row, column<&R::id, AsUlid>(), column<&R::project_id, AsUlid>(),
               column<&R::domain>(), column<&R::role>(), column<&R::locator>(), column<&R::format>(),
               column<&R::adapter>(), column<&R::revision>(), column<&R::fingerprint>(),
               column<&R::freshness>(), column<&R::config, JsonText>("config_json"));

// The caller passes `active` because a `Source` cannot carry it. One loaded row can therefore give
// both a before and an after state, say with true and then false.
SourceState source_state(const Source& source, bool active) {
  // Every value is copied, so the snapshot does not change when the source does.
  return SourceState{.id = source.id,
                     .domain = source.domain,
                     .role = source.role,
                     .locator = source.locator,
                     .format = source.format,
                     .adapter = source.adapter,
                     .revision = source.revision,
                     .fingerprint = source.fingerprint,
                     .freshness = source.freshness,
                     .active = active};
}

}  // namespace kiv::store::records
