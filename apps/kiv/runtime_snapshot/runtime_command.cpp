/*
 * Ties each `kiv runtime` operation to its argument record and handler in one constant table,
 * which the root command reaches through `runtime_runners`.
 */
#include "kiv/runtime_snapshot/runtime_command.hpp"

#include "kiv/frame/operation_runner.hpp"
#include "kiv/runtime_snapshot/runtime_dispatch.hpp"

namespace kiv::cli::runtime_snapshot {
namespace {

using runtime::operations::Operation;

constexpr OperationRunner kRuntimeRunners[] = {
    runs_shared<Operation::RuntimeBinding, runtime_args::Binding, run_binding>(),
    runs_shared<Operation::RuntimeBackup, runtime_args::Backup, run_backup>(),
    runs_shared<Operation::RuntimeCheck, runtime_args::Check, run_check>(),
    runs_shared<Operation::RuntimeRestorePreview, runtime_args::RestorePreview, run_restore_preview>(),
    runs_shared<Operation::RuntimeRestore, runtime_args::Restore, run_restore>(),
    runs_shared<Operation::RuntimeRestoreStatus, runtime_args::RestoreStatus, run_restore_status>(),
    runs_shared<Operation::RuntimeRestoreRecover, runtime_args::RestoreRecover, run_restore_recover>(),
};
// A table that does not fit the `runtime` tree stops the build here.
static_assert(rows_of_tree(kRuntimeRunners, "runtime"));

}  // namespace

// The span views a table with static storage, so it stays valid for the whole run.
std::span<const OperationRunner> runtime_runners() {
  return kRuntimeRunners;
}

}  // namespace kiv::cli::runtime_snapshot
