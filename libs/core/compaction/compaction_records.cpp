#include "core/compaction/compaction_records.hpp"

#include <cmath>

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

using compaction::CompactionObservation;
using compaction::CompactionPolicy;
using compaction::CompactionUsage;

KIV_RECORD_LAYOUT(CompactionUsage, .fields = {field<&CompactionUsage::input_tokens>(),
                                              field<&CompactionUsage::output_tokens>(),
                                              field<&CompactionUsage::cached_input_tokens>(),
                                              field<&CompactionUsage::cost_usd>()});

KIV_RECORD_LAYOUT(
    CompactionObservation,
    .fields = {field<&CompactionObservation::compaction_id>(), field<&CompactionObservation::sequence>(),
               field<&CompactionObservation::observed_at>(), field<&CompactionObservation::trigger>(),
               field<&CompactionObservation::model>(), field<&CompactionObservation::source>(),
               field<&CompactionObservation::measurement_scope>(),
               field<&CompactionObservation::measurement_basis>(),
               field<&CompactionObservation::before_tokens>(), field<&CompactionObservation::after_tokens>(),
               field<&CompactionObservation::context_window_tokens>(),
               field<&CompactionObservation::duration_ms>(), field<&CompactionObservation::usage>()});

KIV_RECORD_LAYOUT(CompactionPolicy,
                  .fields = {field<&CompactionPolicy::post_compaction_threshold_percent>()});

}  // namespace kiv::core::codec
