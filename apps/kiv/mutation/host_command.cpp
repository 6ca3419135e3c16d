/*
 * Binds each `kiv host` operation to its argument record and the function that runs it. Preview
 * and save have their own functions; status and recover use the shared request functions with the
 * host save wording.
 */
#include "kiv/mutation/host_command.hpp"

#include "kiv/frame/operation_runner.hpp"
#include "kiv/mutation/mutation_handlers.hpp"

namespace kiv::cli::inline mutation {
namespace {

using runtime::operations::Operation;

constexpr OperationRunner kHostRunners[] = {
    runs_shared<Operation::HostPreview, HostPreviewArgs, run_host_preview>(),
    runs_shared<Operation::HostSave, HostSaveArgs, run_host_save>(),
    runs_shared<Operation::HostStatus, RequestStatusArgs,
                run_request_status<kHostSaveWords, Operation::HostStatus, RequestStatusArgs>>(),
    runs_shared<Operation::HostRecover, RequestRecoverArgs,
                run_request_recover<kHostSaveWords, Operation::HostRecover, RequestRecoverArgs>>(),
};
// Checked at compile time, so a table that does not fit the "host" tree stops the build.
static_assert(rows_of_tree(kHostRunners, "host"));

}  // namespace

std::span<const OperationRunner> host_runners() {
  return kHostRunners;
}

// clang-format off
}  // namespace kiv::cli::mutation
// clang-format on
