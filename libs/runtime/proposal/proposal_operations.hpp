// The operations of `proposal`: the two reads of retained proposals and the
// five review steps, each its own operation over review_proposal. A review
// step takes the store opened for writing; the reads take the project as the
// caller opened it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/mutation/proposal.hpp"
#include "runtime/opened_read.hpp"
#include "runtime/proposal/apply_response.hpp"
#include "runtime/proposal/proposal_review.hpp"
#include "store/mutation/proposal_reads.hpp"
#include "store/mutation/proposals.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::proposal {

// `submit`, `approve`, `reject`, `apply` and `recover`.
struct ReviewArgs {
  std::string id;  // a ULID, upper case
  std::string actor;
  std::string reason;
  uint64_t expected_revision = 0;
  bool operator==(const ReviewArgs&) const = default;
};

// The review step `Action` of the proposal the record names.
template <ReviewAction Action>
core::Result<ProposalApplyResponse> review_step(store::opening::StoreHandle& store,
                                                const std::filesystem::path& root, const ReviewArgs& args) {
  return review_proposal(store, root,
                         {.proposal_id = args.id,
                          .actor = args.actor,
                          .reason = args.reason,
                          .expected_revision = args.expected_revision,
                          .action = Action});
}

// Which retained proposals a list reads: those of one status, or every one.
struct ProposalListing {
  std::optional<core::mutation::ProposalStatus> status;
  uint64_t limit = 0;
};

// Most-revised first; InvalidInput for a limit outside 1..100.
core::Result<std::vector<store::mutation::MutationProposal>> list_project_proposals(
    const OpenedRead& read, const ProposalListing& listing);

// One retained proposal and the newest attempt to apply it, if any.
struct ProposalDetail {
  store::mutation::MutationProposal proposal;
  std::optional<store::mutation::ApplyAttempt> apply_attempt;
};

// Fails as the store does when the project holds no such proposal.
core::Result<ProposalDetail> load_proposal_detail(const OpenedRead& read, const std::string& proposal_id);

}  // namespace kiv::runtime::proposal

namespace kiv::core::codec {
KIV_RECORD(runtime::proposal::ReviewArgs);
}  // namespace kiv::core::codec
