#include "runtime/events/append_input.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {
using runtime::events::AppendEventInput;
// The event append tool's order; the payload file is the command line's own.
KIV_RECORD_LAYOUT(AppendEventInput,
                  .fields = {field<&R::expected_revision>(), field<&R::work>(), field<&R::session, AsUlid>(),
                             field<&R::branch>(), field<&R::event_type>(), field<&R::importance>(),
                             field<&R::summary>(), field<&R::payload>().tool_only(),
                             field<&R::payload_file>().command_line_only()});
}  // namespace kiv::core::codec
