/*
 * Ties each operation of the branch tree to the function that renders it, as a table checked at
 * compile time and handed out as a span.
 */
#include "kiv/branch/branch_command.hpp"

#include "kiv/branch/branch_handlers.hpp"
#include "kiv/frame/operation_runner.hpp"

namespace kiv::cli::inline branch {
namespace {

using runtime::branch::BranchCloseArgs;
using runtime::branch::BranchSwitchArgs;
using runtime::operations::Operation;

// Close and switch also name their record, because their runtime handlers are called with other
// arguments than that record.
constexpr OperationRunner kBranchRunners[] = {
    runs_shared<Operation::BranchCreate, run_branch_create>(),
    runs_shared<Operation::BranchList, run_branch_list>(),
    runs_shared<Operation::BranchShow, run_branch_show>(),
    runs_shared<Operation::BranchClose, BranchCloseArgs, run_branch_close>(),
    runs_shared<Operation::BranchContext, run_branch_context>(),
    runs_shared<Operation::BranchDelta, run_branch_delta>(),
    runs_shared<Operation::BranchSwitch, BranchSwitchArgs, run_branch_switch>(),
};
static_assert(rows_of_tree(kBranchRunners, "branch"));

}  // namespace

std::span<const OperationRunner> branch_runners() {
  return kBranchRunners;
}

// clang-format off
}  // namespace kiv::cli::branch
// clang-format on
