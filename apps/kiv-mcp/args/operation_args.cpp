/*
 * Gives the codec the member order of the two operation records, which their array form follows.
 */
#include "kiv-mcp/args/operation_args.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(mcp::args::Inspect, .fields = {field<&R::request_id>()});
KIV_RECORD_LAYOUT(mcp::args::Recover, .fields = {field<&R::request_id>(), field<&R::expected_revision>()});

}  // namespace kiv::core::codec
