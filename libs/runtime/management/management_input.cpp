/*
 * Lays out the two input records for the codec: AssessInput as work and branch, ManageInput as
 * input alone.
 */
#include "runtime/management/management_input.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {
using runtime::management::AssessInput;
using runtime::management::ManageInput;
KIV_RECORD_LAYOUT(AssessInput, .fields = {field<&R::work>(), field<&R::branch>()});
KIV_RECORD_LAYOUT(ManageInput, .fields = {field<&R::input>()});
}  // namespace kiv::core::codec
