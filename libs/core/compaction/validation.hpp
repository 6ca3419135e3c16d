// The two checks that guard a reported compaction before it is recorded:
// the observation itself, then the policy's threshold. Pure: the caller
// passes the current time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/compaction/compaction_records.hpp"
#include "core/errors.hpp"

namespace kiv::core::compaction {

// The bytes of an observation's texts, and the most tokens a measurement counts.
inline constexpr size_t kMaxCompactionIdBytes = 256;
inline constexpr size_t kMaxCompactionModelBytes = 128;
inline constexpr size_t kMaxCompactionSourceBytes = 512;
inline constexpr uint64_t kMaxCompactionTokens = 1'000'000'000;

// The refusals of the checks below, in their order.
std::string bounded_text_rule(std::string_view member);  // "{member} must be nonempty bounded text"
inline constexpr std::string_view kSequenceRule =
    "compaction requires a positive sequence and nonfuture observed_at";
inline constexpr std::string_view kMeasurementsRule =
    "context measurements must be at most 1B tokens and window must be positive; omit unknown values";
inline constexpr std::string_view kUsageRule = "invalid compaction usage or cost";
inline constexpr std::string_view kThresholdRule = "compaction threshold must be 1..100 percent";

// Sensitive screen of the JSON form, then bounded texts (compaction_id 256,
// model 128, source 512 bytes), sequence 1..2^63-1 with observed_at 1..now,
// token figures at most 1B with a positive window, then the usage.
Status validate_observation(const CompactionObservation& observation, int64_t now);

// post_compaction_threshold_percent must lie in 1..100.
Status validate_threshold_percent(const CompactionPolicy& policy);

}  // namespace kiv::core::compaction
