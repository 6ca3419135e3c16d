#include "core/management/management_records.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

using management::ManagementDecision;
using management::ManagementObservation;
using management::ManagementReason;

KIV_RECORD_LAYOUT(
    ManagementObservation,
    .fields = {
        field<&ManagementObservation::observed_at>(), field<&ManagementObservation::note>(),
        field<&ManagementObservation::single_outcome>(), field<&ManagementObservation::bounded_scope>(),
        field<&ManagementObservation::single_executor>(), field<&ManagementObservation::no_deferred_wait>(),
        field<&ManagementObservation::independently_schedulable_units>(),
        field<&ManagementObservation::plan_valid>(), field<&ManagementObservation::outcome_known>(),
        field<&ManagementObservation::active_elapsed_ms>(),
        field<&ManagementObservation::completed_rework_cycles>()});

KIV_RECORD_LAYOUT(ManagementReason, .unknown = Unknown::Skip,
                  .fields = {field<&ManagementReason::code>(), field<&ManagementReason::basis>(),
                             field<&ManagementReason::reference>()});

KIV_RECORD_LAYOUT(ManagementDecision, .unknown = Unknown::Skip,
                  .fields = {field<&ManagementDecision::version>(), field<&ManagementDecision::mode>(),
                             field<&ManagementDecision::reasons>(),
                             field<&ManagementDecision::unknown_observations>(),
                             field<&ManagementDecision::reevaluation_signals>(),
                             field<&ManagementDecision::required_actions>(),
                             field<&ManagementDecision::optional_maintenance>(),
                             field<&ManagementDecision::completion_policy>(),
                             field<&ManagementDecision::execution_admission>()});

}  // namespace kiv::core::codec
