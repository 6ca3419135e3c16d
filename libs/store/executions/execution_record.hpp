// The execution journal's record: one state of one execution, stored whole as
// the "execution" member of an execution event's payload. The record travels
// only inside payloads, so its value form (keys in byte order, absent values
// written as null) is its stored form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/execution/status_guidance.hpp"
#include "core/json/value.hpp"

namespace kiv::store::executions {

using core::execution::ExecutionState;

enum class ExecutionExecutor : uint8_t { ManagedLocal, External };

// What to run; fixed at registration. The command and working directory are
// kept as the caller gave them: only the execution worker runs them, as an
// argument vector and never through a shell.
struct ExecutionIntent {
  std::string operation_key;  // unique among the project's executions
  std::string purpose;
  ExecutionExecutor executor = ExecutionExecutor::ManagedLocal;
  std::vector<std::string> command;  // program first
  std::string cwd;
  std::optional<std::string> external_reference;
  bool operator==(const ExecutionIntent&) const = default;
};

// The supervisor that took a managed execution. The nonce alone proves that a
// later observation comes from the same supervisor.
struct WorkerIdentity {
  std::string nonce;  // ULID
  uint32_t pid = 0;
  uint16_t port = 0;
  std::optional<uint32_t> child_pid;
  bool operator==(const WorkerIdentity&) const = default;
};

// The completion receipt a supervisor writes to result.json and records.
struct ExecutionResult {
  std::string execution_id;  // ULID
  std::string nonce;         // ULID
  int64_t finished_at = 0;
  bool success = false;
  std::optional<int32_t> exit_code;
  std::optional<int32_t> signal;
  std::optional<std::string> error;
  bool operator==(const ExecutionResult&) const = default;
};

// A live worker's answer to a probe: the execution it supervises, the two
// process ids and when it answered. The prober takes the worker for alive
// only if the answer reads and matches the execution it asked about.
struct ExecutionProbeReply {
  std::string execution_id;  // ULID
  std::string nonce;         // ULID
  uint32_t worker_pid = 0;
  uint32_t child_pid = 0;
  int64_t observed_at = 0;
  bool operator==(const ExecutionProbeReply&) const = default;
};

struct Execution {
  std::string id;
  std::string project_id;
  std::string work_item_id;
  std::string session_id;
  std::optional<std::string> branch_id;
  uint64_t revision = 0;  // the project revision of the event that carries this state
  ExecutionIntent intent;
  ExecutionState state = ExecutionState::Registered;
  std::optional<WorkerIdentity> worker;
  int64_t registered_at = 0;
  std::optional<int64_t> started_at;
  std::optional<int64_t> finished_at;
  std::optional<int32_t> exit_code;
  std::optional<int32_t> signal;
  std::optional<std::string> error;
  std::optional<std::string> stdout;
  std::optional<std::string> stderr;
  std::optional<std::string> receipt;
  bool operator==(const Execution&) const = default;
};

inline constexpr size_t kMaxOperationKeyBytes = 512;
inline constexpr size_t kMaxPurposeBytes = 8192;
inline constexpr size_t kMaxCwdBytes = 4096;
inline constexpr size_t kMaxArguments = 256;
inline constexpr size_t kMaxArgumentBytes = 8192;
inline constexpr size_t kMaxExternalReferenceBytes = 4096;
inline constexpr size_t kMaxExecutionErrorBytes = 8192;

// The bounds and executor rules of a new intent (the secret screen runs first).
core::Status validate_execution_intent(const ExecutionIntent& intent);

// Reads the JSON text of one journal record; Storage "invalid execution
// journal record" when it does not decode.
core::Result<Execution> decode_execution_record(std::string_view text);

// The project-relative paths a started execution's worker writes.
std::string execution_stdout_path(std::string_view execution_id);
std::string execution_stderr_path(std::string_view execution_id);
std::string execution_receipt_path(std::string_view execution_id);

// The execution as its status guidance shows it.
core::execution::ExecutionView execution_view(const Execution& execution);

}  // namespace kiv::store::executions

namespace kiv::core::codec {
KIV_ENUM(store::executions::ExecutionExecutor, "managed_local", "external");
KIV_RECORD(store::executions::ExecutionIntent);
KIV_RECORD(store::executions::WorkerIdentity);
KIV_RECORD(store::executions::ExecutionResult);
KIV_RECORD(store::executions::ExecutionProbeReply);
KIV_RECORD(store::executions::Execution);
}  // namespace kiv::core::codec
