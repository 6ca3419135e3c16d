// What can honestly be said about one managed execution at the moment of
// looking: its observed state, whether that rests on a completion or a live
// answer of its worker, the basis of the statement and the one next step it
// allows. The observation is a snapshot; nothing here starts, stops or retries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/execution/status_guidance.hpp"
#include "store/executions/execution_record.hpp"

namespace kiv::runtime::execution {

enum class ObservedExecutionState : uint8_t { Running, Succeeded, Failed, Unknown };

// The basis codes of an observation.
inline constexpr std::string_view kProjectRootMismatch = "project_root_mismatch";
inline constexpr std::string_view kExternalReference = "external_reference_requires_executor_adapter";
inline constexpr std::string_view kImmutableCompletion = "immutable_supervisor_completion_event";
inline constexpr std::string_view kRegisteredWithoutSupervisor = "registered_without_supervisor_identity";
inline constexpr std::string_view kInvalidReceipt = "invalid_or_unreadable_completion_receipt";
inline constexpr std::string_view kResultReceipt = "supervisor_result_receipt";
inline constexpr std::string_view kLiveChildProbe = "owned_supervisor_identity_and_live_child_probe";
inline constexpr std::string_view kReceiptAfterProbe = "supervisor_result_receipt_after_probe";
inline constexpr std::string_view kSupervisorUnreachable =
    "supervisor_unreachable_without_completion_receipt";
inline constexpr std::string_view kBudgetExhausted =
    "inspection_time_budget_exhausted_requires_explicit_inspect";

// The next step each kind of observation allows.
inline constexpr std::string_view kUnknownGuidance =
    "Verify the original executor and any side effects before choosing a new operation. No automatic retry "
    "or process termination.";
inline constexpr std::string_view kSuccessGuidance =
    "Read the recorded result and logs, then continue the dependent work. Do not repeat the operation.";
inline constexpr std::string_view kFailureGuidance =
    "Inspect the failure and its side effects before planning a new operation with a new key.";
inline constexpr std::string_view kRunningGuidance =
    "The managed command is still running at the observation time. Wait for its result; do not launch it "
    "again.";

struct ExecutionObservation {
  std::string execution_id;
  std::string origin_session_id;
  std::optional<std::string> branch_id;
  std::string operation_key;
  std::string purpose;
  uint64_t recorded_revision = 0;
  core::execution::ExecutionState recorded_state = core::execution::ExecutionState::Registered;
  ObservedExecutionState state = ObservedExecutionState::Unknown;
  bool verified = false;
  std::string basis;
  std::string next_action;
  int64_t observed_at = 0;
  std::optional<int64_t> evidence_at;
  std::optional<int32_t> exit_code;
  std::optional<int32_t> signal;
  std::optional<std::string> error;
  std::optional<std::string> stdout;
  std::optional<std::string> stderr;
  std::optional<std::string> receipt;
  bool operator==(const ExecutionObservation&) const = default;
};

// The unknown observation of the record, taken now, on `basis`.
core::Result<ExecutionObservation> observe_execution_now(const store::executions::Execution& execution,
                                                         std::string_view basis);

// The observation with a completion applied: succeeded or failed, verified.
ExecutionObservation apply_execution_result(ExecutionObservation observation,
                                            const store::executions::ExecutionResult& result,
                                            std::string_view basis);

// The text block of the recovery outputs; empty for no observations. Json when
// a text cannot be written as JSON.
core::Result<std::string> render_execution_observations(
    const std::vector<ExecutionObservation>& observations);

}  // namespace kiv::runtime::execution

namespace kiv::core::codec {
KIV_ENUM(runtime::execution::ObservedExecutionState, "running", "succeeded", "failed", "unknown");
KIV_RECORD(runtime::execution::ExecutionObservation);
}  // namespace kiv::core::codec
