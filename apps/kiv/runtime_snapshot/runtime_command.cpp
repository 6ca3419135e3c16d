#include "kiv/runtime_snapshot/runtime_command.hpp"

#include "core/codec/record_layout.hpp"
#include "kiv/frame/operation_runner.hpp"
#include "kiv/runtime_snapshot/runtime_dispatch.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(cli::runtime_snapshot::runtime_args::Binding, .fields = {});
KIV_RECORD_LAYOUT(cli::runtime_snapshot::runtime_args::Backup,
                  .fields = {field<&R::output>(), field<&R::companion>(), field<&R::source_sha>()});
KIV_RECORD_LAYOUT(cli::runtime_snapshot::runtime_args::Check, .fields = {field<&R::backup>()});
KIV_RECORD_LAYOUT(cli::runtime_snapshot::runtime_args::RestorePreview, .fields = {field<&R::backup>()});
KIV_RECORD_LAYOUT(cli::runtime_snapshot::runtime_args::Restore,
                  .fields = {field<&R::backup>(), field<&R::expected_preview>(),
                             field<&R::offline>().defaulted()});
KIV_RECORD_LAYOUT(cli::runtime_snapshot::runtime_args::RestoreStatus, .fields = {field<&R::id>()});
KIV_RECORD_LAYOUT(cli::runtime_snapshot::runtime_args::RestoreRecover,
                  .fields = {field<&R::offline>().defaulted()});
KIV_RECORD_LAYOUT(cli::runtime_snapshot::RecoveryInspectArgs, .fields = {field<&R::session>()});

}  // namespace kiv::core::codec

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
static_assert(rows_of_tree(kRuntimeRunners, "runtime"));

}  // namespace

std::span<const OperationRunner> runtime_runners() {
  return kRuntimeRunners;
}

}  // namespace kiv::cli::runtime_snapshot
