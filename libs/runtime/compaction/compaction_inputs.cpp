/*
 * Binds the three compaction argument records to their codec layouts, stating which members are
 * read and which may be absent. The order of the entries is the order of the array form, so
 * swapping two of them changes which position fills which member.
 */
#include "runtime/compaction/compaction_inputs.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

using runtime::compaction::CompactionDeferArgs;
using runtime::compaction::CompactionInspectArgs;
using runtime::compaction::CompactionObserveArgs;

KIV_RECORD_LAYOUT(CompactionObserveArgs, .fields = {field<&R::input>()});

KIV_RECORD_LAYOUT(CompactionInspectArgs,
                  .fields = {field<&R::session, AsUlid>(), field<&R::include_observation>().defaulted()});

// The defer tool's order: the session, the revision, then the observation.
KIV_RECORD_LAYOUT(CompactionDeferArgs,
                  .fields = {field<&R::session, AsUlid>(), field<&R::expected_revision>(),
                             field<&R::observation_event_id, AsUlid>()});

}  // namespace kiv::core::codec
