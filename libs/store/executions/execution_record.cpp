/*
 * Gives the journal's structs their JSON layouts, checks a new intent before it is registered, and
 * turns stored text back into an execution. The layouts drive every read through the codec, while
 * the intent's bounds are applied only by the validation function. The rest derives the file paths
 * of an execution and the reduced view used for status guidance.
 */
#include "store/executions/execution_record.hpp"

#include "core/codec/record_layout.hpp"
#include "core/text.hpp"

namespace kiv::core::codec {

using store::executions::Execution;
using store::executions::ExecutionIntent;
using store::executions::ExecutionProbeReply;
using store::executions::ExecutionResult;
using store::executions::WorkerIdentity;

KIV_RECORD_LAYOUT(ExecutionIntent,
                  .fields = {field<&R::operation_key>(), field<&R::purpose>(), field<&R::executor>(),
                             field<&R::command>(), field<&R::cwd>(), field<&R::external_reference>()});

KIV_RECORD_LAYOUT(WorkerIdentity, .fields = {field<&R::nonce, AsUlid>(), field<&R::pid>(), field<&R::port>(),
                                             field<&R::child_pid>()});

// The order listed here is also the order of the array form, where the fourth element is success,
// and of the names in the codec's error messages. Moving a field changes how an array is read.
KIV_RECORD_LAYOUT(ExecutionResult,
                  .fields = {field<&R::execution_id, AsUlid>(), field<&R::nonce, AsUlid>(),
                             field<&R::finished_at>(), field<&R::success>(), field<&R::exit_code>(),
                             field<&R::signal>(), field<&R::error>()});

// Both process ids are required here, so a null child_pid is refused, whereas WorkerIdentity may
// lack one.
KIV_RECORD_LAYOUT(ExecutionProbeReply,
                  .fields = {field<&R::execution_id, AsUlid>(), field<&R::nonce, AsUlid>(),
                             field<&R::worker_pid>(), field<&R::child_pid>(), field<&R::observed_at>()});

KIV_RECORD_LAYOUT(Execution,
                  .fields = {field<&R::id, AsUlid>(), field<&R::project_id, AsUlid>(),
                             field<&R::work_item_id, AsUlid>(), field<&R::session_id, AsUlid>(),
                             field<&R::branch_id, AsUlid>(), field<&R::revision>(), field<&R::intent>(),
                             field<&R::state>(), field<&R::worker>(), field<&R::registered_at>(),
                             field<&R::started_at>(), field<&R::finished_at>(), field<&R::exit_code>(),
                             field<&R::signal>(), field<&R::error>(), field<&R::stdout>(),
                             field<&R::stderr>(), field<&R::receipt>()});

}  // namespace kiv::core::codec

namespace kiv::store::executions {

namespace {

// Holds the limits that both executors share. Sizes are counted in bytes and the limits are
// inclusive: an operation key of 512 bytes passes and one of 513 fails.
bool intent_within_bounds(const ExecutionIntent& intent) {
  if (core::text::is_blank(intent.operation_key) || intent.operation_key.size() > kMaxOperationKeyBytes)
    return false;
  if (core::text::is_blank(intent.purpose) || intent.purpose.size() > kMaxPurposeBytes) return false;
  if (intent.cwd.empty() || intent.cwd.size() > kMaxCwdBytes) return false;
  // An empty command passes here because an external execution must have none;
  // validate_execution_intent settles that by executor.
  if (intent.command.size() > kMaxArguments) return false;
  // A process receives its arguments as null-terminated strings, so one holding a zero byte would
  // arrive cut off at that byte. Empty arguments are allowed; only the program name must not be
  // blank.
  for (const std::string& argument : intent.command)
    if (argument.size() > kMaxArgumentBytes || argument.find('\0') != std::string::npos) return false;
  return true;
}

// Each execution gets its own directory: id X with stdout.log gives .kiv/executions/X/stdout.log.
// The path is relative to the project.
std::string execution_path(std::string_view execution_id, std::string_view file) {
  std::string path = ".kiv/executions/";
  path += execution_id;
  path += '/';
  path += file;
  return path;
}

}  // namespace

core::Status validate_execution_intent(const ExecutionIntent& intent) {
  if (!intent_within_bounds(intent))
    return core::fail(core::Error::invalid_input("invalid or oversized execution intent"));
  if (intent.executor == ExecutionExecutor::External) {
    const auto& reference = intent.external_reference;
    // The test for a present reference must come before the two that dereference it.
    if (!intent.command.empty() || !reference || core::text::is_blank(*reference) ||
        reference->size() > kMaxExternalReferenceBytes)
      return core::fail(core::Error::invalid_input(
          "external execution requires a bounded reference and no managed command"));
    return {};
  }
  // Testing for an empty vector first keeps front() from being called on one. The last test asks
  // whether a reference is present at all, so even an empty string there is refused.
  if (intent.command.empty() || core::text::is_blank(intent.command.front()) || intent.external_reference)
    return core::fail(core::Error::invalid_input(
        "managed execution requires an argument vector and no external reference"));
  return {};
}

// Replaces the codec's detailed message with one fixed Storage error, since a bad record here is a
// fault in stored data and not in the caller's input. The intent's bounds are not checked again.
core::Result<Execution> decode_execution_record(std::string_view text) {
  auto execution = core::codec::read_text<Execution>(text);
  if (!execution) return core::fail(core::Error::storage("invalid execution journal record"));
  return std::move(*execution);
}

std::string execution_stdout_path(std::string_view execution_id) {
  return execution_path(execution_id, "stdout.log");
}
std::string execution_stderr_path(std::string_view execution_id) {
  return execution_path(execution_id, "stderr.log");
}
std::string execution_receipt_path(std::string_view execution_id) {
  return execution_path(execution_id, "result.json");
}

// The three paths come from the record, not from the path functions above, so they stay absent
// until a state has recorded them. The command, working directory, worker and error are left out
// of the view.
core::execution::ExecutionView execution_view(const Execution& e) {
  return core::execution::ExecutionView{.id = e.id,
                                        .session_id = e.session_id,
                                        .branch_id = e.branch_id,
                                        .revision = e.revision,
                                        .operation_key = e.intent.operation_key,
                                        .purpose = e.intent.purpose,
                                        .state = e.state,
                                        .started_at = e.started_at,
                                        .finished_at = e.finished_at,
                                        .exit_code = e.exit_code,
                                        .signal = e.signal,
                                        .stdout_path = e.stdout,
                                        .stderr_path = e.stderr,
                                        .receipt_path = e.receipt};
}

}  // namespace kiv::store::executions
