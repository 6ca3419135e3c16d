#include "core/compaction/validation.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "core/codec/record.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"

namespace kiv::core::compaction {

namespace {

constexpr uint64_t kMaxTokens = kMaxCompactionTokens;

}  // namespace

std::string bounded_text_rule(std::string_view member) {
  return std::string(member) + " must be nonempty bounded text";
}

Status validate_observation(const CompactionObservation& o, int64_t now) {
  KIV_TRY(secrets::reject_secret_record(codec::to_json(o)));
  struct BoundedText {
    const std::string& value;
    size_t max;
    std::string_view name;
  };
  for (const BoundedText& t : {BoundedText{o.compaction_id, kMaxCompactionIdBytes, "compaction_id"},
                               BoundedText{o.model, kMaxCompactionModelBytes, "model"},
                               BoundedText{o.source, kMaxCompactionSourceBytes, "source"}}) {
    if (!text::is_bounded_without_control(t.value, t.max))
      return fail(Error::invalid_input(bounded_text_rule(t.name)));
  }
  // The field holds any u64, but a sequence must also fit a signed 64-bit column.
  if (o.sequence < 1 || o.sequence > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      o.observed_at < 1 || o.observed_at > now)
    return fail(Error::invalid_input(std::string(kSequenceRule)));
  if ((o.context_window_tokens && (*o.context_window_tokens < 1 || *o.context_window_tokens > kMaxTokens)) ||
      (o.before_tokens && *o.before_tokens > kMaxTokens) || (o.after_tokens && *o.after_tokens > kMaxTokens))
    return fail(Error::invalid_input(std::string(kMeasurementsRule)));
  if (o.usage) {
    const CompactionUsage& u = *o.usage;
    // -0.0 compares equal to 0 and passes.
    bool bad_cost = u.cost_usd && (!std::isfinite(*u.cost_usd) || *u.cost_usd < 0.0);
    bool bad_cache = u.input_tokens && u.cached_input_tokens && *u.cached_input_tokens > *u.input_tokens;
    if (bad_cost || bad_cache) return fail(Error::invalid_input(std::string(kUsageRule)));
  }
  return {};
}

Status validate_threshold_percent(const CompactionPolicy& policy) {
  if (policy.post_compaction_threshold_percent < 1 || policy.post_compaction_threshold_percent > 100)
    return fail(Error::invalid_input(std::string(kThresholdRule)));
  return {};
}

}  // namespace kiv::core::compaction
