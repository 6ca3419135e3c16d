/*
 * Decides what state a managed execution is in by trying evidence in a fixed order and stopping at
 * the first that settles it. The answers are built from one unknown observation, so the record's
 * own data is carried through whichever check decides. The store record comes first, then the
 * receipt file, then the worker, then the receipt once more. The registry reader runs this for one
 * work item and branch, and past its deadline it classifies terminal records only.
 */
#include "runtime/execution/execution_classification.hpp"

#include "core/time.hpp"
#include "runtime/execution/worker_probe.hpp"
#include "source/manifest/manifest.hpp"
#include "store/executions/managed_executions.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::execution {
namespace {

using core::execution::ExecutionState;
using store::executions::Execution;

bool is_terminal(ExecutionState state) {
  return state == ExecutionState::Succeeded || state == ExecutionState::Failed;
}

// Equal as paths, component by component, so separators written twice or at the end do not matter.
bool names_same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  // A cwd of /p/sub under a root of /p passes in one direction only, so both are asked.
  return source::manifest::is_within(a, b) && source::manifest::is_within(b, a);
}

// The completion the store recorded, as the result its worker reported.
core::Result<store::executions::ExecutionResult> recorded_result(const Execution& execution) {
  // Both optionals are dereferenced below; a record that lacks both is reported for its worker.
  if (!execution.worker)
    return core::fail(core::Error::storage("managed terminal execution lacks supervisor identity"));
  if (!execution.finished_at) return core::fail(core::Error::storage("terminal execution lacks finish time"));
  return store::executions::ExecutionResult{.execution_id = execution.id,
                                            .nonce = execution.worker->nonce,
                                            .finished_at = *execution.finished_at,
                                            .success = execution.state == ExecutionState::Succeeded,
                                            .exit_code = execution.exit_code,
                                            .signal = execution.signal,
                                            .error = execution.error};
}

// The observation a receipt read decides; none when there is no receipt.
std::optional<ExecutionObservation> from_receipt(
    const ExecutionObservation& unknown,
    const core::Result<std::optional<store::executions::ExecutionResult>>& receipt, std::string_view basis) {
  // A failed read settles the matter as an unknown state with its own basis; it is not passed on
  // as an error, and the caller goes no further.
  if (!receipt) {
    ExecutionObservation invalid = unknown;
    invalid.basis = std::string(kInvalidReceipt);
    return invalid;
  }
  if (!*receipt) return std::nullopt;
  return apply_execution_result(unknown, **receipt, basis);
}

}  // namespace

core::Result<ExecutionObservation> classify_execution_state(const std::filesystem::path& project_root,
                                                            const Execution& execution) {
  KIV_TRY_ASSIGN(std::string root_text, store::sources::canonical_root(project_root));
  const std::filesystem::path root(root_text);
  KIV_TRY_ASSIGN(ExecutionObservation unknown, observe_execution_now(execution, kSupervisorUnreachable));
  const auto with_basis = [&unknown](std::string_view basis) {
    ExecutionObservation o = unknown;
    o.basis = std::string(basis);
    return o;
  };
  if (!names_same_folder(execution.intent.cwd, root)) return with_basis(kProjectRootMismatch);
  // This comes before the terminal check, so an external record stays unknown even when the store
  // has it as succeeded.
  if (execution.intent.executor == store::executions::ExecutionExecutor::External)
    return with_basis(kExternalReference);
  if (is_terminal(execution.state)) {
    KIV_TRY_ASSIGN(store::executions::ExecutionResult result, recorded_result(execution));
    return apply_execution_result(unknown, result, kImmutableCompletion);
  }
  if (!execution.worker) return with_basis(kRegisteredWithoutSupervisor);

  // An invalid receipt settles it as well; just a missing one leads on to the probe.
  if (auto decided = from_receipt(unknown, read_completion_receipt(root, execution), kResultReceipt))
    return std::move(*decided);
  if (auto reply = probe_worker(execution)) {
    ExecutionObservation running = unknown;
    // The probe took time since `unknown` was made, so the clock is read again.
    KIV_TRY_ASSIGN(running.observed_at, core::now_unix_millis());
    running.state = ObservedExecutionState::Running;
    running.verified = true;
    running.basis = std::string(kLiveChildProbe);
    running.next_action = std::string(kRunningGuidance);
    running.evidence_at = reply->observed_at;
    return running;
  }
  // The worker may have finished while it did not answer.
  if (auto decided = from_receipt(unknown, read_completion_receipt(root, execution), kReceiptAfterProbe))
    return std::move(*decided);
  return unknown;
}

core::Result<std::vector<ExecutionObservation>> read_execution_registry(
    store::opening::StoreHandle& store, const std::filesystem::path& project_root,
    const std::string& project_id, const std::string& work_item_id,
    const std::optional<std::string>& branch_id) {
  // The deadline is set before the query, so listing the records uses up budget too.
  const auto deadline = std::chrono::steady_clock::now() + kRegistryBudget;
  KIV_TRY_ASSIGN(std::vector<Execution> executions,
                 store::executions::list_registered_executions(store.connection, project_id, work_item_id));
  std::vector<ExecutionObservation> observations;
  for (const Execution& execution : executions) {
    if (execution.branch_id != branch_id) continue;
    // The clock is checked between executions only: one started at 1999 ms runs to its end, and
    // the read can pass the budget by that much.
    if (is_terminal(execution.state) || std::chrono::steady_clock::now() <= deadline) {
      KIV_TRY_ASSIGN(ExecutionObservation observed, classify_execution_state(project_root, execution));
      observations.push_back(std::move(observed));
    } else {
      // Not even the receipt is looked for here, so a finished worker can still show as unknown.
      KIV_TRY_ASSIGN(ExecutionObservation skipped, observe_execution_now(execution, kBudgetExhausted));
      observations.push_back(std::move(skipped));
    }
  }
  return observations;
}

}  // namespace kiv::runtime::execution
