#include "core/workstream/workstream_records.hpp"

#include "core/codec/record_layout.hpp"
#include "core/json/reader.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(Workstream,
                  .fields = {field<&Workstream::id, AsUlid>(), field<&Workstream::project_id>(),
                             field<&Workstream::external_key>(), field<&Workstream::title>(),
                             field<&Workstream::state>(), field<&Workstream::authority_version>(),
                             field<&Workstream::goal_keys>(), field<&Workstream::acceptance_contracts>()});

KIV_RECORD_LAYOUT(WorkstreamMove,
                  .fields = {field<&WorkstreamMove::work_item_id>(), field<&WorkstreamMove::from, AsUlid>(),
                             field<&WorkstreamMove::to, AsUlid>(),
                             field<&WorkstreamMove::expected_ownership_revision>()});

// Every position is occupied in the array form, null standing for none.
KIV_RECORD_LAYOUT(SessionWorkstream, .min_elements = 6,
                  .fields = {field<&SessionWorkstream::project_id>(), field<&SessionWorkstream::session_id>(),
                             field<&SessionWorkstream::work_item_id>(),
                             field<&SessionWorkstream::workstream_id, AsUlid>(),
                             field<&SessionWorkstream::ownership_revision>(),
                             field<&SessionWorkstream::authority_version>()});

KIV_RECORD_LAYOUT(WorkstreamCatalog,
                  .fields = {field<&WorkstreamCatalog::version>(), field<&WorkstreamCatalog::project_id>(),
                             field<&WorkstreamCatalog::legacy_default, AsUlid>(),
                             field<&WorkstreamCatalog::workstreams>()});

KIV_RECORD_LAYOUT(WorkstreamOwnership, .fields = {field<&WorkstreamOwnership::workstream_id, AsUlid>(),
                                                  field<&WorkstreamOwnership::project_id>(),
                                                  field<&WorkstreamOwnership::work_item_id>()});

}  // namespace kiv::core::codec
