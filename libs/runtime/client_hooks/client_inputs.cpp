/*
 * Gives the record codec the field list of each client command input, in the order the structs
 * declare their members, so a member added to a struct has to be listed here as well.
 */
#include "runtime/client_hooks/client_inputs.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(runtime::client_hooks::ClientBindInput,
                  .fields = {field<&R::client>(), field<&R::external_session>(), field<&R::work>(),
                             field<&R::session>(), field<&R::from_session>(), field<&R::model>()});
// open_loop and clear_open_loops are marked defaulted; digest is an optional and carries no mark.
KIV_RECORD_LAYOUT(runtime::client_hooks::ClientProgressInput,
                  .fields = {field<&R::client>(), field<&R::external_session>(), field<&R::next_action>(),
                             field<&R::digest>(), field<&R::open_loop>().defaulted(),
                             field<&R::clear_open_loops>().defaulted()});
KIV_RECORD_LAYOUT(runtime::client_hooks::ClientShowInput,
                  .fields = {field<&R::client>(), field<&R::external_session>()});
KIV_RECORD_LAYOUT(runtime::client_hooks::ClientInstallInput,
                  .fields = {field<&R::client>(), field<&R::work>(), field<&R::accept>().defaulted()});

}  // namespace kiv::core::codec
