#include "kiv-mcp/args/project_read_args.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

// A default field before fields without one keeps its element in the array form.
KIV_RECORD_LAYOUT(mcp::args::StatusArgs, .min_elements = 6,
                  .fields = {field<&R::view>(), field<&R::work>().defaulted(), field<&R::goal>(),
                             field<&R::milestone>(), field<&R::branch>(), field<&R::source_sha>()});

KIV_RECORD_LAYOUT(mcp::args::ReadyArgs, .fields = {field<&R::branch>(), field<&R::limit>().defaulted()});

KIV_RECORD_LAYOUT(mcp::args::WorkArgs,
                  .fields = {field<&R::work>(), field<&R::branch>(), field<&R::source_sha>()});

KIV_RECORD_LAYOUT(mcp::args::SearchArgs, .fields = {field<&R::text>(), field<&R::kind>(), field<&R::status>(),
                                                    field<&R::work>(), field<&R::limit>().defaulted()});

KIV_RECORD_LAYOUT(mcp::args::WorkGraphRequest, .min_elements = 0,
                  .fields = {field<&R::roots>().defaulted(), field<&R::branch>(),
                             field<&R::limit>().defaulted()});

KIV_RECORD_LAYOUT(mcp::args::AssessManagementRequest, .fields = {field<&R::work>(), field<&R::branch>()});

KIV_RECORD_LAYOUT(mcp::args::PrepareWorkRequest, .min_elements = 6,
                  .fields = {field<&R::work>(), field<&R::session, AsUlid>(), field<&R::branch>(),
                             field<&R::goals>().defaulted(), field<&R::source_sha>(), field<&R::budget>()});

}  // namespace kiv::core::codec
