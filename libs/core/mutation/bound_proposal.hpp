// A stored proposal carries its request twice: as the immutable binding (the
// request's JSON form) and as the envelope columns the store indexes. Whoever
// acts on a stored proposal decodes it here, which re-checks the request and
// proves that both halves say the same; and the claim liveness test of the
// store's claim release.
#pragma once

#include <cstdint>

#include "core/claim_record.hpp"
#include "core/errors.hpp"
#include "core/mutation/mutation_records.hpp"
#include "core/mutation/proposal.hpp"
#include "core/time.hpp"

namespace kiv::core::mutation {

// Reads the binding (a failure is InvalidInput "proposal lacks a supported
// source binding: " + the reading error), runs validate_request, then requires
// the envelope to agree: operation name byte for byte, source id as the same
// ULID, base fingerprint as the same digest (hex case aside), else
// InvalidInput "proposal envelope disagrees with its immutable binding".
Result<MutationPatch> decode_bound_proposal(const MutationProposal& proposal,
                                            const Clock& clock = system_clock());

// Status "active", never released, and no expiry or one strictly after `now`.
bool is_active_unexpired(const ClaimRecord& claim, int64_t now);

}  // namespace kiv::core::mutation
