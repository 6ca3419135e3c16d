/*
 * Lays out the two wait records and wraps the runtime's reader of compaction observations.
 */
#include "kiv-mcp/args/wait_args.hpp"

#include "core/codec/record_layout.hpp"
#include "kiv-mcp/args/tool_arguments.hpp"
#include "runtime/compaction/observe_request.hpp"

namespace kiv::core::codec {

// Without open loops the list takes its default; the six members before it must be given.
KIV_RECORD_LAYOUT(mcp::args::Wait,
                  .fields = {field<&R::session, AsUlid>(), field<&R::expected_revision>(),
                             field<&R::question>(), field<&R::context_hash>(), field<&R::digest>(),
                             field<&R::next_action>(), field<&R::open_loops>().defaulted()});

KIV_RECORD_LAYOUT(mcp::args::Reply, .fields = {field<&R::wait, AsUlid>(), field<&R::expected_revision>(),
                                               field<&R::reply>(), field<&R::cancel>().defaulted()});

}  // namespace kiv::core::codec

namespace kiv::mcp::args {

// The runtime brings its own reader for this request, so read_tool_arguments is not used and the
// error has to be turned into the schema error here. The reader's account of the failing member is
// kept in the details.
core::Result<runtime::compaction::ObserveCompactionRequest> read_observe_arguments(
    const core::Json& arguments) {
  auto read = runtime::compaction::read_observe_compaction_value(arguments);
  if (!read) return core::fail(schema_mismatch(read.error()));
  return read;
}

}  // namespace kiv::mcp::args
