/*
 * Collects two kinds of evidence about a managed execution: a live answer from its worker and the
 * result file in its folder. Each is parsed into a typed record and then held against the stored
 * Execution before it is given out. They differ in how they fail: the probe turns every doubt into
 * none, while the receipt reader gives none only for a missing file and an error for one it cannot
 * accept.
 */
#include "runtime/execution/worker_probe.hpp"

#include "core/codec/record.hpp"
#include "core/secrets/rejection.hpp"
#include "platform/files.hpp"
#include "platform/loopback_exchange.hpp"
#include "source/access/exact_read.hpp"
#include "store/executions/managed_executions.hpp"

namespace kiv::runtime::execution {
namespace {

using store::executions::Execution;
using store::executions::ExecutionProbeReply;
using store::executions::ExecutionResult;

bool reply_matches(const Execution& execution, const ExecutionProbeReply& reply) {
  // Dereferenced without a test, so the caller must have made sure a worker is recorded, as
  // probe_worker does.
  const auto& worker = *execution.worker;
  if (reply.execution_id != execution.id || reply.nonce != worker.nonce || reply.worker_pid != worker.pid)
    return false;
  // The child's pid is compared only once one is recorded. With 40 recorded, a reply of 41 fails;
  // with none recorded, 41 passes and 0 still fails.
  if (reply.child_pid == 0 || (worker.child_pid && *worker.child_pid != reply.child_pid)) return false;
  // Without a recorded start nothing matches; a reply observed at the very moment of the start
  // does.
  return execution.started_at && reply.observed_at >= *execution.started_at;
}

// Only non-terminal records with a worker reach the receipt, so the store's
// own acceptance of a completion is the test, with the identity added.
bool receipt_matches(const Execution& execution, const ExecutionResult& result) {
  return result.execution_id == execution.id && store::executions::receipt_acceptable(execution, result);
}

}  // namespace

std::string probe_request_text(const std::string& execution_id, const std::string& nonce) {
  return R"({"execution_id":")" + execution_id + R"(","nonce":")" + nonce + "\"}";
}

std::optional<ExecutionProbeReply> probe_worker(const Execution& execution) {
  if (!execution.worker) return std::nullopt;
  auto answer = platform::loopback_exchange(execution.worker->port,
                                            probe_request_text(execution.id, execution.worker->nonce),
                                            {.answer_cap = kProbeReplyCap});
  if (!answer) return std::nullopt;
  // The record reader takes the object or the five values as an array, and only white space after it.
  auto reply = core::codec::read_text<ExecutionProbeReply>(*answer);
  if (!reply || !reply_matches(execution, *reply)) return std::nullopt;
  return std::move(*reply);
}

core::Result<std::optional<ExecutionResult>> read_completion_receipt(
    const std::filesystem::path& canonical_root, const Execution& execution) {
  const std::filesystem::path path = canonical_root / store::executions::execution_receipt_path(execution.id);
  KIV_TRY_ASSIGN(std::optional<platform::FileKind> kind, platform::file_kind_no_follow(path));
  if (!kind) return std::nullopt;
  // The kind was taken without following links, so a link at this path shows up as one and is
  // refused instead of its target being read.
  if (*kind == platform::FileKind::Directory || *kind == platform::FileKind::Symlink)
    return core::fail(core::Error::invalid_input("receipt is not a regular file"));
  KIV_TRY_ASSIGN(std::string bytes, source::access::read_input_file(path, kReceiptReadCap,
                                                                    canonical_root / ".kiv" / "state.db"));
  auto result = core::codec::read_text<ExecutionResult>(bytes);
  if (!result) return core::fail(core::Error::invalid_input("invalid execution receipt"));
  // The screen runs before the identity check, so a receipt holding a secret is refused with the
  // screen's error whichever execution it names.
  KIV_TRY(core::secrets::reject_secret_value(core::codec::to_json(*result)));
  if (!receipt_matches(execution, *result))
    return core::fail(core::Error::invalid_input("execution receipt identity or outcome mismatch"));
  return std::optional<ExecutionResult>(std::move(*result));
}

}  // namespace kiv::runtime::execution
