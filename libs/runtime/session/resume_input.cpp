#include "runtime/session/resume_input.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

using runtime::session::ResumeInput;

// The resume tool's names and order (the predecessor keyed `session`, the lists by their plural names, which
// the command line's `--from-session`, `--path`, `--tag` and `--goal` name); the work selector last.
KIV_RECORD_LAYOUT(ResumeInput,
                  .fields = {field<&R::from_session, AsUlid>("session").tool_required(),
                             field<&R::conversation>().defaulted().tool_only().tool_required(),
                             field<&R::agent>(), field<&R::provider>(), field<&R::model>(),
                             field<&R::expected_revision>(), field<&R::claim>().defaulted(),
                             field<&R::ttl_ms>(), field<&R::budget>(), field<&R::source_sha>(),
                             field<&R::path>("paths"), field<&R::tag>("tags"),
                             field<&R::goal>("goals").defaulted(), field<&R::work>().command_line_only()});

}  // namespace kiv::core::codec
