/*
 * Binds the members of `EditArgs` to a record layout for the codec; `accept` is the one field
 * marked defaulted, a plain bool starting false, while other options that may be absent are
 * std::optional.
 */
#include "runtime/work_edit/edit_input.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(runtime::work_edit::EditArgs,
                  .fields = {field<&R::work>(), field<&R::request_key>(), field<&R::actor>(),
                             field<&R::reason>(), field<&R::title>(), field<&R::summary>(),
                             field<&R::priority>(), field<&R::next_action>(), field<&R::source_fingerprint>(),
                             field<&R::accept>().defaulted(), field<&R::expected_preview>(),
                             field<&R::expected_revision>()});

}  // namespace kiv::core::codec
