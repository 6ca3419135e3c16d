/*
 * Lays out the argument records of `kiv proposal` for the codec and binds each operation of the
 * tree to its record and the function that runs it. The bindings form one constant table, checked
 * at compile time and handed out as a span.
 */
#include "kiv/proposal_command.hpp"

#include "core/codec/record_layout.hpp"
#include "kiv/frame/operation_runner.hpp"
#include "kiv/proposal_handlers.hpp"

namespace kiv::core::codec {

using cli::ProposalCreateArgs;
using cli::ProposalListArgs;
using cli::ProposalShowArgs;
using cli::ReviewArgs;

KIV_RECORD_LAYOUT(ProposalCreateArgs,
                  .fields = {field<&R::kind>(), field<&R::target>(), field<&R::intent>(), field<&R::patch>(),
                             field<&R::patch_file>(), field<&R::session>(), field<&R::expected_revision>()});

// `limit` is marked defaulted, whereas an absent `status` is a value of its own, meaning every
// status.
KIV_RECORD_LAYOUT(ProposalListArgs, .fields = {field<&R::status>(), field<&R::limit>().defaulted()});

KIV_RECORD_LAYOUT(ProposalShowArgs, .fields = {field<&R::id>(), field<&R::full>().defaulted()});

// One layout serves the five review steps, as their lines carry the same four values.
KIV_RECORD_LAYOUT(ReviewArgs, .fields = {field<&R::id>(), field<&R::actor>(), field<&R::reason>(),
                                         field<&R::expected_revision>()});

}  // namespace kiv::core::codec

namespace kiv::cli {
namespace {

using runtime::operations::Operation;
using runtime::proposal::ReviewAction;

// The review rows share a record, so the action given to `run_review_step` is what tells their
// functions apart. Operation and action are written separately on a row and must name the same
// step.
constexpr OperationRunner kProposalRunners[] = {
    runs<Operation::ProposalCreate, ProposalCreateArgs, run_proposal_create>(),
    runs<Operation::ProposalList, ProposalListArgs, run_proposal_list>(),
    runs<Operation::ProposalShow, ProposalShowArgs, run_proposal_show>(),
    runs<Operation::ProposalSubmit, ReviewArgs, run_review_step<ReviewAction::Submit>>(),
    runs<Operation::ProposalApprove, ReviewArgs, run_review_step<ReviewAction::Approve>>(),
    runs<Operation::ProposalReject, ReviewArgs, run_review_step<ReviewAction::Reject>>(),
    runs<Operation::ProposalApply, ReviewArgs, run_review_step<ReviewAction::Apply>>(),
    runs<Operation::ProposalRecover, ReviewArgs, run_review_step<ReviewAction::Recover>>(),
};
static_assert(rows_of_tree(kProposalRunners, "proposal"));

}  // namespace

std::span<const OperationRunner> proposal_runners() {
  // The table has static storage, so the span outlives any caller.
  return kProposalRunners;
}

}  // namespace kiv::cli
