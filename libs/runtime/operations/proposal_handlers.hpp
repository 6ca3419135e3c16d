// The handlers of the proposal tree: a new proposal, its two reads and one handler per review step.
#pragma once

#include "runtime/operations/operation_handler.hpp"
#include "runtime/proposal/proposal_operations.hpp"
#include "runtime/proposal/proposal_review.hpp"

namespace kiv::runtime::operations {

// The operation and its function have different names here: a search for the work behind `proposal
// create` has to go through this line to propose_field_update.
template <>
struct OperationHandler<Operation::ProposalCreate> {
  static constexpr auto function = &proposal::propose_field_update;
};
template <>
struct OperationHandler<Operation::ProposalList> {
  static constexpr auto function = &proposal::list_project_proposals;
};
template <>
struct OperationHandler<Operation::ProposalShow> {
  static constexpr auto function = &proposal::load_proposal_detail;
};
// The five review operations share one template, and the action is fixed at compile time. Each
// instance has its own address and so its own handler id, which keeps the ids distinct as the
// handler test requires.
template <>
struct OperationHandler<Operation::ProposalSubmit> {
  static constexpr auto function = &proposal::review_step<proposal::ReviewAction::Submit>;
};
template <>
struct OperationHandler<Operation::ProposalApprove> {
  static constexpr auto function = &proposal::review_step<proposal::ReviewAction::Approve>;
};
template <>
struct OperationHandler<Operation::ProposalReject> {
  static constexpr auto function = &proposal::review_step<proposal::ReviewAction::Reject>;
};
template <>
struct OperationHandler<Operation::ProposalApply> {
  static constexpr auto function = &proposal::review_step<proposal::ReviewAction::Apply>;
};
// Recover is an action of the same template, so a change to review_step reaches it as well as the
// four steps above.
template <>
struct OperationHandler<Operation::ProposalRecover> {
  static constexpr auto function = &proposal::review_step<proposal::ReviewAction::Recover>;
};

}  // namespace kiv::runtime::operations
