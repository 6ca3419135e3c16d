/*
 * Lays out the three records field by field; the order here is the order of the array form and of
 * the text to_text writes, so moving a field changes what a positional value means.
 */
#include "core/compaction/compaction_records.hpp"

#include <cmath>

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

using compaction::CompactionObservation;
using compaction::CompactionPolicy;
using compaction::CompactionUsage;

// No field is defaulted: an array needs all four elements, nulls included, while an object may
// leave out the optional ones.
KIV_RECORD_LAYOUT(CompactionUsage, .fields = {field<&R::input_tokens>(), field<&R::output_tokens>(),
                                              field<&R::cached_input_tokens>(), field<&R::cost_usd>()});

KIV_RECORD_LAYOUT(CompactionObservation,
                  .fields = {field<&R::compaction_id>(), field<&R::sequence>(), field<&R::observed_at>(),
                             field<&R::trigger>(), field<&R::model>(), field<&R::source>(),
                             field<&R::measurement_scope>(), field<&R::measurement_basis>(),
                             field<&R::before_tokens>(), field<&R::after_tokens>(),
                             field<&R::context_window_tokens>(), field<&R::duration_ms>(),
                             field<&R::usage>()});

KIV_RECORD_LAYOUT(CompactionPolicy, .fields = {field<&R::post_compaction_threshold_percent>()});

}  // namespace kiv::core::codec
