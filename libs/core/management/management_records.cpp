#include "core/management/management_records.hpp"

namespace kiv::core::codec {

using management::ManagementDecision;
using management::ManagementObservation;
using management::ManagementReason;

template <>
const RecordSpec<ManagementObservation>& record_spec<ManagementObservation>() {
  static const RecordSpec<ManagementObservation> spec{
      .name = "ManagementObservation",
      .unknown = Unknown::Refuse,
      .fields =
          {
              field<&ManagementObservation::observed_at>("observed_at"),
              field<&ManagementObservation::note>("note"),
              field<&ManagementObservation::single_outcome>("single_outcome"),
              field<&ManagementObservation::bounded_scope>("bounded_scope"),
              field<&ManagementObservation::single_executor>("single_executor"),
              field<&ManagementObservation::no_deferred_wait>("no_deferred_wait"),
              field<&ManagementObservation::independently_schedulable_units>("independently_schedulable_units"),
              field<&ManagementObservation::plan_valid>("plan_valid"),
              field<&ManagementObservation::outcome_known>("outcome_known"),
              field<&ManagementObservation::active_elapsed_ms>("active_elapsed_ms"),
              field<&ManagementObservation::completed_rework_cycles>("completed_rework_cycles"),
          },
  };
  return spec;
}

template <>
const RecordSpec<ManagementReason>& record_spec<ManagementReason>() {
  static const RecordSpec<ManagementReason> spec{
      .name = "ManagementReason",
      .unknown = Unknown::Skip,
      .fields =
          {
              field<&ManagementReason::code>("code"),
              field<&ManagementReason::basis>("basis"),
              field<&ManagementReason::reference>("reference"),
          },
  };
  return spec;
}

template <>
const RecordSpec<ManagementDecision>& record_spec<ManagementDecision>() {
  static const RecordSpec<ManagementDecision> spec{
      .name = "ManagementDecision",
      .unknown = Unknown::Skip,
      .fields =
          {
              field<&ManagementDecision::version>("version"),
              field<&ManagementDecision::mode>("mode"),
              field<&ManagementDecision::reasons>("reasons"),
              field<&ManagementDecision::unknown_observations>("unknown_observations"),
              field<&ManagementDecision::reevaluation_signals>("reevaluation_signals"),
              field<&ManagementDecision::required_actions>("required_actions"),
              field<&ManagementDecision::optional_maintenance>("optional_maintenance"),
              field<&ManagementDecision::completion_policy>("completion_policy"),
              field<&ManagementDecision::execution_admission>("execution_admission"),
          },
  };
  return spec;
}

Result<ManagementObservation> management_observation_from_json(const Json& v) {
  return read<ManagementObservation>(v);
}
Result<ManagementReason> management_reason_from_json(const Json& v) { return read<ManagementReason>(v); }
Result<ManagementDecision> management_decision_from_json(const Json& v) { return read<ManagementDecision>(v); }
Result<management::ManagementMode> management_mode_from_json(const Json& v) {
  return read_enum<management::ManagementMode>(v);
}
Json encode_management_observation(const ManagementObservation& o) { return to_json(o); }
Json encode_management_decision(const ManagementDecision& d) { return to_json(d); }

}  // namespace kiv::core::codec
