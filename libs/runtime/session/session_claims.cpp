/*
 * Routes a claim change to the facade by the variant's type, handing on the session and expected
 * revision either way.
 */
#include "runtime/session/session_claims.hpp"

namespace kiv::runtime::session {

core::Result<store::events::WriteResult<store::records::ClaimRecord>> change_claim(
    facade::ProjectHandle& project, const ClaimChange& request) {
  if (const auto* acquire = std::get_if<AcquireClaim>(&request.change))
    return facade::claim_work(project, request.expected_revision, request.session_id, acquire->ttl_ms);
  // A third alternative in the variant would make this get throw.
  return facade::release_claim(project, request.expected_revision, request.session_id,
                               std::get<ReleaseClaim>(request.change).claim_id);
}

}  // namespace kiv::runtime::session
