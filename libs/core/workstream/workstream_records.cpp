/*
 * Defines how the workstream records are read and written, one layout for each record declared in
 * the header. The order of the fields is the order of keys when writing and of positions in the
 * array form, so reordering them changes the stored format. Fields marked AsUlid must hold a
 * well-formed ULID, while the other identifiers are plain strings.
 */
#include "core/workstream/workstream_records.hpp"

#include "core/codec/record_layout.hpp"
#include "core/json/reader.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(workstream::Workstream,
                  .fields = {field<&R::id, AsUlid>(), field<&R::project_id>(), field<&R::external_key>(),
                             field<&R::title>(), field<&R::state>(), field<&R::authority_version>(),
                             field<&R::goal_keys>(), field<&R::acceptance_contracts>()});

KIV_RECORD_LAYOUT(workstream::WorkstreamMove,
                  .fields = {field<&R::work_item_id>(), field<&R::from, AsUlid>(), field<&R::to, AsUlid>(),
                             field<&R::expected_ownership_revision>()});

// Every position is occupied in the array form, null standing for none.
KIV_RECORD_LAYOUT(workstream::SessionWorkstream, .min_elements = 6,
                  .fields = {field<&R::project_id>(), field<&R::session_id>(), field<&R::work_item_id>(),
                             field<&R::workstream_id, AsUlid>(), field<&R::ownership_revision>(),
                             field<&R::authority_version>()});

// A missing default is written as null, so the key is present in the output either way.
KIV_RECORD_LAYOUT(workstream::WorkstreamCatalog,
                  .fields = {field<&R::version>(), field<&R::project_id>(),
                             field<&R::legacy_default, AsUlid>(), field<&R::workstreams>()});

KIV_RECORD_LAYOUT(workstream::WorkstreamOwnership,
                  .fields = {field<&R::workstream_id, AsUlid>(), field<&R::project_id>(),
                             field<&R::work_item_id>()});

// Unknown keys are skipped at this level only; the catalog and the ownership entries are read by
// their own layouts.
KIV_RECORD_LAYOUT(workstream::WorkstreamProjection, .unknown = Unknown::Skip,
                  .fields = {field<&R::catalog>(), field<&R::ownership>()});

// Matches Workstream without project_id, so array positions after the id shift by one:
// external_key is at index 1 here and at index 2 there.
KIV_RECORD_LAYOUT(workstream::Definition,
                  .fields = {field<&R::id, AsUlid>(), field<&R::external_key>(), field<&R::title>(),
                             field<&R::state>(), field<&R::authority_version>(), field<&R::goal_keys>(),
                             field<&R::acceptance_contracts>()});

// `legacy_default` keeps its position in the array form, null standing for none.
KIV_RECORD_LAYOUT(workstream::Definitions, .min_elements = 3,
                  .fields = {field<&R::version>(), field<&R::legacy_default, AsUlid>(),
                             field<&R::definitions>()});

}  // namespace kiv::core::codec
