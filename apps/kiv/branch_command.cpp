/*
 * Binds the branch operations to their argument types and handlers in one constant table. Dispatch
 * code gets that table as a span from branch_runners.
 */
#include "kiv/branch_command.hpp"

#include "kiv/branch_handlers.hpp"
#include "kiv/frame/operation_runner.hpp"

namespace kiv::cli {
namespace {

using runtime::branch::BranchCloseArgs;
using runtime::branch::BranchCreateArgs;
using runtime::branch::BranchListArgs;
using runtime::branch::BranchSwitchArgs;
using runtime::operations::Operation;

constexpr OperationRunner kBranchRunners[] = {
    runs<Operation::BranchCreate, BranchCreateArgs, run_branch_create>(),
    runs<Operation::BranchList, BranchListArgs, run_branch_list>(),
    runs<Operation::BranchShow, BranchShowArgs, run_branch_show>(),
    runs<Operation::BranchClose, BranchCloseArgs, run_branch_close>(),
    runs<Operation::BranchContext, BranchContextCommandArgs, run_branch_context>(),
    runs<Operation::BranchDelta, BranchDeltaArgs, run_branch_delta>(),
    runs<Operation::BranchSwitch, BranchSwitchArgs, run_branch_switch>(),
};
// Checks the rows against the "branch" command tree while compiling, so a mismatch stops the
// build.
static_assert(rows_of_tree(kBranchRunners, "branch"));

}  // namespace

std::span<const OperationRunner> branch_runners() {
  // The array has static storage, so the returned span stays valid.
  return kBranchRunners;
}

}  // namespace kiv::cli
