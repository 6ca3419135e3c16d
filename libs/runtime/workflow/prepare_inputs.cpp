#include "runtime/workflow/prepare_inputs.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

using runtime::workflow::CompletionArgs;
using runtime::workflow::PrepareArgs;

// The goals are keyed `goals` as the tool publishes them; the command line's repeated `--goal` names that
// key. The tool's array form gives its six members.
KIV_RECORD_LAYOUT(PrepareArgs, .min_elements = 6,
                  .fields = {field<&R::work>(), field<&R::session, AsUlid>(), field<&R::branch>(),
                             field<&R::goal>("goals").defaulted(), field<&R::source_sha>(),
                             field<&R::budget>(),
                             field<&R::response_view>().defaulted().command_line_only()});
// The tool's level, then the command line's word for it.
KIV_RECORD_LAYOUT(CompletionArgs,
                  .fields = {field<&R::work>(), field<&R::report>(), field<&R::evidence_key>(),
                             field<&R::source_sha>(),
                             field<&R::level>().defaulted().tool_only().tool_required(), field<&R::branch>(),
                             field<&R::level_name>().command_line_only()});

}  // namespace kiv::core::codec
