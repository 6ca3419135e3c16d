/*
 * Lists the record's members for its codec: the two maps and the accept flag are marked defaulted,
 * and the other five are optional by type.
 */
#include "runtime/onboarding/init_input.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(runtime::onboarding::InitInput,
                  .fields = {field<&R::status_map>().defaulted(), field<&R::field_map>().defaulted(),
                             field<&R::manifest>(), field<&R::accept>().defaulted(),
                             field<&R::expected_preview>(), field<&R::goal>(), field<&R::write_draft>(),
                             field<&R::from_draft>()});

}  // namespace kiv::core::codec
