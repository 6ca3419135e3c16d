#include "kiv-mcp/lifecycle/session_args.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(mcp::lifecycle::Get, .fields = {field<&R::session, AsUlid>()});

KIV_RECORD_LAYOUT(mcp::lifecycle::List, .fields = {field<&R::limit>(), field<&R::before_revision>()});

KIV_RECORD_LAYOUT(mcp::lifecycle::Start,
                  .fields = {field<&R::work>(), field<&R::conversation>(), field<&R::agent>(),
                             field<&R::provider>(), field<&R::model>(), field<&R::expected_revision>(),
                             field<&R::claim>().defaulted(), field<&R::ttl_ms>(), field<&R::branch>()});

KIV_RECORD_LAYOUT(mcp::lifecycle::Checkpoint,
                  .fields = {field<&R::session, AsUlid>(), field<&R::agent>(), field<&R::expected_revision>(),
                             field<&R::context_hash>(), field<&R::digest>(), field<&R::next_action>(),
                             field<&R::open_loops>().defaulted(), field<&R::changed_entities>().defaulted()});

KIV_RECORD_LAYOUT(mcp::lifecycle::End, .fields = {field<&R::session, AsUlid>(),
                                                  field<&R::expected_revision>(), field<&R::outcome>()});

KIV_RECORD_LAYOUT(mcp::lifecycle::Resume,
                  .fields = {field<&R::session, AsUlid>(), field<&R::conversation>(), field<&R::agent>(),
                             field<&R::provider>(), field<&R::model>(), field<&R::expected_revision>(),
                             field<&R::claim>().defaulted(), field<&R::ttl_ms>(), field<&R::budget>(),
                             field<&R::source_sha>(), field<&R::paths>(), field<&R::tags>(),
                             field<&R::goals>().defaulted()});

KIV_RECORD_LAYOUT(mcp::lifecycle::Claim,
                  .fields = {field<&R::session, AsUlid>(), field<&R::expected_revision>(),
                             field<&R::action>(), field<&R::claim, AsUlid>(), field<&R::ttl_ms>()});

}  // namespace kiv::core::codec
