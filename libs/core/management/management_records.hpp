// The records of the management assessment: the facts a host asserts about
// one piece of work (ManagementObservation) and the decision computed from
// them (ManagementDecision with its ManagementReason entries and mode), with
// their JSON forms.
//
// An absent optional fact is unknown; it is never read as false or 0.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_declaration.hpp"

namespace kiv::core::management {

struct ManagementObservation {
  int64_t observed_at = 0;
  std::string note;
  std::optional<bool> single_outcome;
  std::optional<bool> bounded_scope;
  std::optional<bool> single_executor;
  std::optional<bool> no_deferred_wait;
  std::optional<uint32_t> independently_schedulable_units;
  std::optional<bool> plan_valid;
  std::optional<bool> outcome_known;
  std::optional<uint64_t> active_elapsed_ms;
  std::optional<uint32_t> completed_rework_cycles;
  bool operator==(const ManagementObservation&) const = default;
};

// One reason for continuous management.
struct ManagementReason {
  std::string code;
  std::string basis;      // "host_assertion", "runtime_history" or the caller's own
  std::string reference;  // the fact or record the reason refers to
  bool operator==(const ManagementReason&) const = default;
};

enum class ManagementMode : uint8_t { Undetermined, Lightweight, Continuous };

struct ManagementDecision {
  uint32_t version = 1;
  ManagementMode mode = ManagementMode::Undetermined;
  std::vector<ManagementReason> reasons;
  std::vector<std::string> unknown_observations;
  std::vector<std::string> reevaluation_signals;
  std::vector<std::string> required_actions;
  std::vector<std::string> optional_maintenance;
  std::string completion_policy;
  std::string execution_admission;
  bool operator==(const ManagementDecision&) const = default;
};

}  // namespace kiv::core::management

namespace kiv::core::codec {

KIV_ENUM(management::ManagementMode, "undetermined", "lightweight", "continuous");

KIV_RECORD(management::ManagementObservation);
KIV_RECORD(management::ManagementReason);
KIV_RECORD(management::ManagementDecision);

}  // namespace kiv::core::codec
