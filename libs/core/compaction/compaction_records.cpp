#include "core/compaction/compaction_records.hpp"

#include <cmath>

namespace kiv::core::codec {

using compaction::CompactionObservation;
using compaction::CompactionPolicy;
using compaction::CompactionUsage;

template <>
const RecordSpec<CompactionUsage>& record_spec<CompactionUsage>() {
  static const RecordSpec<CompactionUsage> spec{
      .name = "CompactionUsage",
      .unknown = Unknown::Refuse,
      .fields =
          {
              field<&CompactionUsage::input_tokens>("input_tokens"),
              field<&CompactionUsage::output_tokens>("output_tokens"),
              field<&CompactionUsage::cached_input_tokens>("cached_input_tokens"),
              field<&CompactionUsage::cost_usd>("cost_usd"),
          },
  };
  return spec;
}

template <>
const RecordSpec<CompactionObservation>& record_spec<CompactionObservation>() {
  static const RecordSpec<CompactionObservation> spec{
      .name = "CompactionObservation",
      .unknown = Unknown::Refuse,
      .fields =
          {
              field<&CompactionObservation::compaction_id>("compaction_id"),
              field<&CompactionObservation::sequence>("sequence"),
              field<&CompactionObservation::observed_at>("observed_at"),
              field<&CompactionObservation::trigger>("trigger"),
              field<&CompactionObservation::model>("model"),
              field<&CompactionObservation::source>("source"),
              field<&CompactionObservation::measurement_scope>("measurement_scope"),
              field<&CompactionObservation::measurement_basis>("measurement_basis"),
              field<&CompactionObservation::before_tokens>("before_tokens"),
              field<&CompactionObservation::after_tokens>("after_tokens"),
              field<&CompactionObservation::context_window_tokens>("context_window_tokens"),
              field<&CompactionObservation::duration_ms>("duration_ms"),
              field<&CompactionObservation::usage>("usage"),
          },
  };
  return spec;
}

template <>
const RecordSpec<CompactionPolicy>& record_spec<CompactionPolicy>() {
  static const RecordSpec<CompactionPolicy> spec{
      .name = "CompactionPolicy",
      .unknown = Unknown::Refuse,
      .fields = {field<&CompactionPolicy::post_compaction_threshold_percent>("post_compaction_threshold_percent")},
  };
  return spec;
}

Result<CompactionObservation> compaction_observation_from_json(const Json& v) {
  return read<CompactionObservation>(v);
}
Result<CompactionUsage> compaction_usage_from_json(const Json& v) { return read<CompactionUsage>(v); }
Result<CompactionPolicy> compaction_policy_from_json(const Json& v) { return read<CompactionPolicy>(v); }
Result<compaction::CompactionTrigger> compaction_trigger_from_json(const Json& v) {
  return read_enum<compaction::CompactionTrigger>(v);
}
Result<compaction::ContextMeasurementScope> context_measurement_scope_from_json(const Json& v) {
  return read_enum<compaction::ContextMeasurementScope>(v);
}
Result<compaction::ContextMeasurementBasis> context_measurement_basis_from_json(const Json& v) {
  return read_enum<compaction::ContextMeasurementBasis>(v);
}

Json encode_compaction_usage(const CompactionUsage& u) {
  Json o = to_json(u);
  // A JSON number cannot hold NaN or infinity.
  if (u.cost_usd && !std::isfinite(*u.cost_usd)) o["cost_usd"] = nullptr;
  return o;
}

Json encode_compaction_observation(const CompactionObservation& obs) {
  Json o = to_json(obs);
  o["usage"] = obs.usage ? encode_compaction_usage(*obs.usage) : Json(nullptr);
  return o;
}

Json encode_compaction_policy(const CompactionPolicy& p) { return to_json(p); }

}  // namespace kiv::core::codec
