// The renderers of `kiv proposal`: creating a field-update proposal, the read
// views of retained proposals (`list`, `show`) and the five review steps. The
// work is the runtime handler each is handed; these open the project, hand
// the requests on and print every result. A step that recorded something but
// reports an error prints its answer and then fails with that error.
#pragma once

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/proposal/proposal_args.hpp"
#include "runtime/operations/proposal_handlers.hpp"
#include "runtime/proposal/apply_response.hpp"
#include "runtime/proposal/proposal_review.hpp"
#include "store/mutation/proposal_reads.hpp"

namespace kiv::cli::inline proposal {

// The patch is read (from the file the line names, relative to the project
// root, or from the line) and parsed after the store is opened for writing.
core::Status run_proposal_create(
    Frame& frame, const ProposalCreateArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ProposalCreate> handler);
core::Status run_proposal_list(
    Frame& frame, const ProposalListArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ProposalList> handler);
core::Status run_proposal_show(
    Frame& frame, const ProposalShowArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ProposalShow> handler);

// One review step of a proposal, whichever step's handler it is handed (the
// five have one type).
using ReviewStepHandler = runtime::operations::HandlerOf<runtime::operations::Operation::ProposalSubmit>;
core::Status run_proposal_review(Frame& frame, const ReviewArgs& args, ReviewStepHandler handler);

// The read view of one retained proposal: its envelope and, when its binding
// decodes, its target, screened intent and the names of the proposed fields;
// never the proposed values.
core::Json proposal_view_json(const store::mutation::MutationProposal& proposal);

// Prints the answer as pretty JSON, then returns the error it reports, if any.
core::Status print_proposal_outcome(Output& out, const runtime::proposal::ProposalApplyResponse& response);

// clang-format off
}  // namespace kiv::cli::proposal
// clang-format on
