// The records of a host's native context compaction: the observation a host
// reports afterwards, what the compaction itself consumed, and the policy
// that the compaction guidance compares occupancy with; with their JSON forms.
//
// An absent figure stays unknown; hosts omit what they do not have rather
// than send 0.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/record_declaration.hpp"

namespace kiv::core::compaction {

enum class CompactionTrigger : uint8_t { Automatic, Manual };
enum class ContextMeasurementScope : uint8_t { FullRequest, HistoryOnly, Unknown };
enum class ContextMeasurementBasis : uint8_t { HostReported, Estimated, Unknown };

struct CompactionUsage {
  std::optional<uint64_t> input_tokens;
  std::optional<uint64_t> output_tokens;
  std::optional<uint64_t> cached_input_tokens;
  std::optional<double> cost_usd;
  bool operator==(const CompactionUsage&) const = default;
};

struct CompactionObservation {
  std::string compaction_id;
  uint64_t sequence = 0;
  int64_t observed_at = 0;
  CompactionTrigger trigger = CompactionTrigger::Automatic;
  std::string model;
  std::string source;
  ContextMeasurementScope measurement_scope = ContextMeasurementScope::Unknown;
  ContextMeasurementBasis measurement_basis = ContextMeasurementBasis::Unknown;
  std::optional<uint64_t> before_tokens;
  std::optional<uint64_t> after_tokens;
  std::optional<uint64_t> context_window_tokens;
  std::optional<uint64_t> duration_ms;
  std::optional<CompactionUsage> usage;
  bool operator==(const CompactionObservation&) const = default;
};

struct CompactionPolicy {
  uint8_t post_compaction_threshold_percent = 0;
  bool operator==(const CompactionPolicy&) const = default;
};

}  // namespace kiv::core::compaction

namespace kiv::core::codec {

KIV_ENUM(compaction::CompactionTrigger, "automatic", "manual");
KIV_ENUM(compaction::ContextMeasurementScope, "full_request", "history_only", "unknown");
KIV_ENUM(compaction::ContextMeasurementBasis, "host_reported", "estimated", "unknown");

KIV_RECORD(compaction::CompactionUsage);
KIV_RECORD(compaction::CompactionObservation);
KIV_RECORD(compaction::CompactionPolicy);

}  // namespace kiv::core::codec
