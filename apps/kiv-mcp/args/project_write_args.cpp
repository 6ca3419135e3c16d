/*
 * Lays out the transition record for the codec. The session is read as a ULID, so any other text
 * there refuses the whole record.
 */
#include "kiv-mcp/args/project_write_args.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(mcp::args::TransitionArgs,
                  .fields = {field<&R::work>(), field<&R::action>(), field<&R::session, AsUlid>(),
                             field<&R::expected_revision>(), field<&R::reason>(), field<&R::next_action>(),
                             field<&R::summary>(), field<&R::blocker>(), field<&R::completion>()});

}  // namespace kiv::core::codec
