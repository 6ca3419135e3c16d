/*
 * Defines how the three management records map to JSON by listing their members in order for the
 * codec. The declarations stand with the structs, so a member added there needs an entry here as
 * well to be read and written.
 */
#include "core/management/management_records.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

using management::ManagementDecision;
using management::ManagementObservation;
using management::ManagementReason;

// The order also gives the positions of the array form, so moving an entry changes how such arrays
// are read.
KIV_RECORD_LAYOUT(ManagementObservation,
                  .fields = {field<&R::observed_at>(), field<&R::note>(), field<&R::single_outcome>(),
                             field<&R::bounded_scope>(), field<&R::single_executor>(),
                             field<&R::no_deferred_wait>(), field<&R::independently_schedulable_units>(),
                             field<&R::plan_valid>(), field<&R::outcome_known>(),
                             field<&R::active_elapsed_ms>(), field<&R::completed_rework_cycles>()});

// Skips unknown members, as the decision below does, so a recorded decision with additional
// members can still be read.
KIV_RECORD_LAYOUT(ManagementReason, .unknown = Unknown::Skip,
                  .fields = {field<&R::code>(), field<&R::basis>(), field<&R::reference>()});

KIV_RECORD_LAYOUT(ManagementDecision, .unknown = Unknown::Skip,
                  .fields = {field<&R::version>(), field<&R::mode>(), field<&R::reasons>(),
                             field<&R::unknown_observations>(), field<&R::reevaluation_signals>(),
                             field<&R::required_actions>(), field<&R::optional_maintenance>(),
                             field<&R::completion_policy>(), field<&R::execution_admission>()});

}  // namespace kiv::core::codec
