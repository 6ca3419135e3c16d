// The handlers of `kiv proposal`: creating a field-update proposal, the read
// views of retained proposals (`list`, `show`) and the five review steps. The
// decisions are the runtime's; these open the project, hand the requests on
// and print every result. A step that recorded something but reports an error
// prints its answer and then fails with that error.
#pragma once

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/proposal_command.hpp"
#include "runtime/proposal/apply_response.hpp"
#include "runtime/proposal/proposal_review.hpp"
#include "store/mutation/proposal_reads.hpp"

namespace kiv::cli {

core::Status run_proposal_create(Frame& frame, const ProposalCreateArgs& args);
core::Status run_proposal_list(Frame& frame, const ProposalListArgs& args);
core::Status run_proposal_show(Frame& frame, const ProposalShowArgs& args);

// One review step of a proposal: its action is the step's.
core::Status run_proposal_review(Frame& frame, runtime::proposal::ReviewAction action,
                                 const ReviewArgs& args);
template <runtime::proposal::ReviewAction Action>
core::Status run_review_step(Frame& frame, const ReviewArgs& args) {
  return run_proposal_review(frame, Action, args);
}

// The read view of one retained proposal: its envelope and, when its binding
// decodes, its target, screened intent and the names of the proposed fields;
// never the proposed values.
core::Json proposal_view_json(const store::mutation::MutationProposal& proposal);

// Prints the answer as pretty JSON, then returns the error it reports, if any.
core::Status print_proposal_outcome(Output& out, const runtime::proposal::ProposalApplyResponse& response);

}  // namespace kiv::cli
