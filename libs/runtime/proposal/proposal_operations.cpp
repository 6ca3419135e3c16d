/*
 * Reads one project's stored proposals through an already opened read, as a filtered list or
 * singly with the latest apply attempt, and supplies the codec layout for the review arguments.
 * Both reads are scoped by the opened project's id.
 */
#include "runtime/proposal/proposal_operations.hpp"

#include <utility>

#include "core/codec/record_layout.hpp"
#include "store/mutation_apply/application.hpp"

namespace kiv::core::codec {

using runtime::proposal::ReviewArgs;

KIV_RECORD_LAYOUT(ReviewArgs, .fields = {field<&R::id>(), field<&R::actor>(), field<&R::reason>(),
                                         field<&R::expected_revision>()});

}  // namespace kiv::core::codec

namespace kiv::runtime::proposal {

core::Result<std::vector<store::mutation::MutationProposal>> list_project_proposals(
    const OpenedRead& read, const ProposalListing& listing) {
  return store::mutation::list_proposals(read.store, read.project.id, listing.status, listing.limit);
}

core::Result<ProposalDetail> load_proposal_detail(const OpenedRead& read, const std::string& proposal_id) {
  KIV_TRY_ASSIGN(store::mutation::MutationProposal proposal,
                 store::mutation::load_proposal(read.store, read.project.id, proposal_id));
  // Runs only once the proposal has loaded, so an unknown id ends above with the store's error; a
  // proposal without an attempt leaves the field empty.
  KIV_TRY_ASSIGN(auto attempt,
                 store::mutation_apply::latest_attempt_of_proposal(read.store, read.project.id, proposal_id));
  return ProposalDetail{.proposal = std::move(proposal), .apply_attempt = std::move(attempt)};
}

}  // namespace kiv::runtime::proposal
