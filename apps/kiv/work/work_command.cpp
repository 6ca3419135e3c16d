/*
 * Binds each operation of the `work` command tree to the handler that runs it. The table is built
 * at compile time with one row per operation, and work_runners() hands out a view of it, so a
 * routed line reaches its handler through the row that carries its operation. A new operation
 * needs a row here as well as a subcommand in the grammar.
 */
#include "kiv/work/work_command.hpp"

#include "kiv/frame/operation_runner.hpp"
#include "kiv/mutation/mutation_handlers.hpp"
#include "kiv/work/work_actions.hpp"
#include "kiv/work/work_claims.hpp"
#include "kiv/work/work_management.hpp"
#include "kiv/work/work_prepare.hpp"
#include "kiv/work/work_reads.hpp"

namespace kiv::cli::inline work {
namespace {

using runtime::management::AssessInput;
using runtime::management::ManageInput;
using runtime::operations::Operation;
using runtime::session::ClaimArgs;
using runtime::session::HandoffArgs;
using runtime::session::HistoryArgs;
using runtime::session::ReleaseArgs;
using WorkAction = core::WorkAction;

// The five state changes differ only in the WorkAction given to run_work_action_of, so a wrong
// constant there would run another change under a valid name. The status and recover rows reuse
// generic request handlers, specialised by kCreationWords and by the operation, which must match
// the one that opens the row.
constexpr OperationRunner kWorkRunners[] = {
    runs_shared<Operation::WorkEdit, EditArgs, run_work_edit>(),
    runs_shared<Operation::WorkGraph, run_work_graph>(),
    runs_shared<Operation::WorkAssess, run_work_assess>(),
    runs_shared<Operation::WorkManage, ManageInput, run_work_manage>(),
    runs_shared<Operation::WorkPrepare, run_work_prepare>(),
    runs_shared<Operation::WorkPrepareCompletion, run_work_prepare_completion>(),
    runs_shared<Operation::WorkCreate, WorkCreateArgs, run_work_create>(),
    runs_shared<Operation::WorkCreateStatus, WorkCreateStatusArgs,
                run_request_status<kCreationWords, Operation::WorkCreateStatus, WorkCreateStatusArgs>>(),
    runs_shared<Operation::WorkCreateRecover, WorkCreateRecoverArgs,
                run_request_recover<kCreationWords, Operation::WorkCreateRecover, WorkCreateRecoverArgs>>(),
    runs_shared<Operation::WorkProgress, ActionArgs, run_work_action_of<WorkAction::Progress>>(),
    runs_shared<Operation::WorkBlock, ActionArgs, run_work_action_of<WorkAction::Block>>(),
    runs_shared<Operation::WorkUnblock, ActionArgs, run_work_action_of<WorkAction::Unblock>>(),
    runs_shared<Operation::WorkCancel, ActionArgs, run_work_action_of<WorkAction::Cancel>>(),
    runs_shared<Operation::WorkReopen, ActionArgs, run_work_action_of<WorkAction::Reopen>>(),
    runs_shared<Operation::WorkComplete, CompleteArgs, run_work_complete>(),
    runs_shared<Operation::WorkClaim, ClaimArgs, run_work_claim>(),
    runs_shared<Operation::WorkRelease, ReleaseArgs, run_work_release>(),
    runs_shared<Operation::WorkHistory, HistoryArgs, run_work_history>(),
    runs_shared<Operation::WorkHandoff, HandoffArgs, run_work_handoff>(),
    runs_shared<Operation::WorkShow, run_work_show>(),
};
// Checked during compilation, so a table that fails the comparison with the `work` tree stops the
// build.
static_assert(rows_of_tree(kWorkRunners, "work"));

}  // namespace

// The span refers to a table with static storage: callers may keep it and own nothing.
std::span<const OperationRunner> work_runners() {
  return kWorkRunners;
}

// clang-format off
}  // namespace kiv::cli::work
// clang-format on
