/*
 * Rebuilds the request from a stored proposal and accepts it only when the envelope columns agree
 * with it, and tells whether a claim is still live. Decoding goes from reading to validation to
 * comparison, so the envelope is compared only with a request that passed its own check.
 */
#include "core/mutation/bound_proposal.hpp"

#include "core/codec/record.hpp"
#include "core/mutation/request.hpp"
#include "core/ulid.hpp"

namespace kiv::core::mutation {
namespace {

// ULIDs are 128-bit values; their text compares without regard to case.
bool same_ulid(std::string_view a, std::string_view b) {
  // Both texts have to be valid before they are made canonical, so two equal but malformed ids do
  // not match.
  return ulid::is_valid(a) && ulid::is_valid(b) && ulid::canonical(a) == ulid::canonical(b);
}

}  // namespace

Result<MutationPatch> decode_bound_proposal(const MutationProposal& proposal, const Clock& clock) {
  auto request = codec::read<MutationPatch>(proposal.patch);
  if (!request)
    return fail(
        Error::invalid_input("proposal lacks a supported source binding: " + request.error().display()));
  KIV_TRY(validate_request(*request, clock));
  const SourceRef& ref = request->target.meta.source_ref;
  if (operation_name(*request) != proposal.mutation_type || !same_ulid(ref.source_id, proposal.source_id) ||
      ref.source_fingerprint != proposal.base_fingerprint)
    return fail(Error::invalid_input("proposal envelope disagrees with its immutable binding"));
  // `ref` points into the request, so the move has to come after its last use.
  return std::move(*request);
}

bool is_active_unexpired(const ClaimRecord& claim, int64_t now) {
  // A claim that expires exactly at `now` is no longer live: with expires_at 100 it is live at 99
  // but not at 100.
  return codec::enum_from_name<ClaimStatus>(claim.status) == ClaimStatus::Active && !claim.released_at &&
         (!claim.expires_at || *claim.expires_at > now);
}

}  // namespace kiv::core::mutation
