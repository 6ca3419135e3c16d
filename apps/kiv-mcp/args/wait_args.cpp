#include "kiv-mcp/args/wait_args.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(mcp::args::Wait,
                  .fields = {field<&R::session, AsUlid>(), field<&R::expected_revision>(),
                             field<&R::question>(), field<&R::context_hash>(), field<&R::digest>(),
                             field<&R::next_action>(), field<&R::open_loops>().defaulted()});

KIV_RECORD_LAYOUT(mcp::args::Reply, .fields = {field<&R::wait, AsUlid>(), field<&R::expected_revision>(),
                                               field<&R::reply>(), field<&R::cancel>().defaulted()});

KIV_RECORD_LAYOUT(mcp::args::InspectCompactionRequest,
                  .fields = {field<&R::session, AsUlid>(), field<&R::include_observation>().defaulted()});

KIV_RECORD_LAYOUT(mcp::args::DeferCompactionRequest,
                  .fields = {field<&R::session, AsUlid>(), field<&R::expected_revision>(),
                             field<&R::observation_event_id, AsUlid>()});

}  // namespace kiv::core::codec
