/*
 * Binds each operation of `kiv proposal` to the record its line is read into and the function that
 * runs it, as one constant table.
 */
#include "kiv/proposal/proposal_command.hpp"

#include "kiv/frame/operation_runner.hpp"
#include "kiv/proposal/proposal_handlers.hpp"

namespace kiv::cli::inline proposal {
namespace {

using runtime::operations::Operation;

// The five review rows differ in their operation alone: record and function are the same, and the
// function is handed the step's own handler.
constexpr OperationRunner kProposalRunners[] = {
    runs_shared<Operation::ProposalCreate, ProposalCreateArgs, run_proposal_create>(),
    runs_shared<Operation::ProposalList, ProposalListArgs, run_proposal_list>(),
    runs_shared<Operation::ProposalShow, ProposalShowArgs, run_proposal_show>(),
    runs_shared<Operation::ProposalSubmit, ReviewArgs, run_proposal_review>(),
    runs_shared<Operation::ProposalApprove, ReviewArgs, run_proposal_review>(),
    runs_shared<Operation::ProposalReject, ReviewArgs, run_proposal_review>(),
    runs_shared<Operation::ProposalApply, ReviewArgs, run_proposal_review>(),
    runs_shared<Operation::ProposalRecover, ReviewArgs, run_proposal_review>(),
};
static_assert(rows_of_tree(kProposalRunners, "proposal"));

}  // namespace

std::span<const OperationRunner> proposal_runners() {
  // The span views a constant of static storage, so it stays valid for the whole run.
  return kProposalRunners;
}

// clang-format off
}  // namespace kiv::cli::proposal
// clang-format on
