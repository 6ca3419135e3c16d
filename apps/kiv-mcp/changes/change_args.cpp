/*
 * Gives the codec the fields of the four change argument records, in the order in which it reads
 * them.
 */
#include "kiv-mcp/changes/change_args.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {
// Qualified names: other records named Preview, Apply and Recover are compiled beside these.
namespace change_args = mcp::changes;
KIV_RECORD_LAYOUT(change_args::Preview,
                  .fields = {field<&R::request_id>(), field<&R::reason>(), field<&R::change>()});
// The order counts, because arguments may also arrive as an array: `["r1","w",change,3,"p"]` fills
// these five fields by position.
KIV_RECORD_LAYOUT(change_args::Apply,
                  .fields = {field<&R::request_id>(), field<&R::reason>(), field<&R::change>(),
                             field<&R::expected_revision>(), field<&R::expected_preview>()});
KIV_RECORD_LAYOUT(change_args::Status, .fields = {field<&R::request_id>(), field<&R::kind>()});
KIV_RECORD_LAYOUT(change_args::Recover,
                  .fields = {field<&R::request_id>(), field<&R::kind>(), field<&R::expected_revision>()});
}  // namespace kiv::core::codec
