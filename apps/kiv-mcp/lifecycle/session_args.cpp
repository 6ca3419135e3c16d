/*
 * Lists the claim record's fields in the order of its array form, reading both ids as ULIDs.
 */
#include "kiv-mcp/lifecycle/session_args.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(mcp::lifecycle::Claim,
                  .fields = {field<&R::session, AsUlid>(), field<&R::expected_revision>(),
                             field<&R::action>(), field<&R::claim, AsUlid>(), field<&R::ttl_ms>()});

}  // namespace kiv::core::codec
