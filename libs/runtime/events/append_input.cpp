#include "runtime/events/append_input.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {
using runtime::events::AppendEventInput;
KIV_RECORD_LAYOUT(AppendEventInput,
                  .fields = {field<&R::work>(), field<&R::session, AsUlid>(), field<&R::branch>(),
                             field<&R::event_type>(), field<&R::importance>().defaulted(),
                             field<&R::summary>(), field<&R::payload>(), field<&R::expected_revision>()});
}  // namespace kiv::core::codec
