/*
 * Binds each `kiv batch` operation to its argument record and the function that runs it. Status
 * and recover use shared request functions, specialised by the batch wording.
 */
#include "kiv/mutation/batch_command.hpp"

#include "kiv/frame/operation_runner.hpp"
#include "kiv/mutation/mutation_handlers.hpp"

namespace kiv::cli::inline mutation {
namespace {

using runtime::operations::Operation;

constexpr OperationRunner kBatchRunners[] = {
    runs_shared<Operation::BatchChange, ChangeArgs, run_batch_change>(),
    runs_shared<Operation::BatchStatus, RequestStatusArgs,
                run_request_status<kBatchWords, Operation::BatchStatus, RequestStatusArgs>>(),
    runs_shared<Operation::BatchRecover, RequestRecoverArgs,
                run_request_recover<kBatchWords, Operation::BatchRecover, RequestRecoverArgs>>(),
};
// Checked at compile time: a table that fails this test for "batch" does not build.
static_assert(rows_of_tree(kBatchRunners, "batch"));

}  // namespace

std::span<const OperationRunner> batch_runners() {
  return kBatchRunners;
}

// clang-format off
}  // namespace kiv::cli::mutation
// clang-format on
