/*
 * Lists the fields through which the record codec reads and writes the two argument records of the
 * work state changes.
 */
#include "runtime/work_action/action_inputs.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

using runtime::work_action::ActionArgs;
using runtime::work_action::CompleteArgs;

// `response_view` is the one field marked defaulted; `expected_revision` has an initializer in the
// struct too, but is not marked.
KIV_RECORD_LAYOUT(ActionArgs,
                  .fields = {field<&R::work>(), field<&R::session>(), field<&R::reason>(),
                             field<&R::next_action>(), field<&R::summary>(), field<&R::blocker>(),
                             field<&R::expected_revision>(), field<&R::response_view>().defaulted()});

KIV_RECORD_LAYOUT(CompleteArgs,
                  .fields = {field<&R::work>(), field<&R::session>(), field<&R::reason>(), field<&R::input>(),
                             field<&R::expected_revision>(), field<&R::response_view>().defaulted()});

}  // namespace kiv::core::codec
