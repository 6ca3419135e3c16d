/*
 * Lists, for the record codec, the fields of the three work creation requests.
 */
#include "runtime/work_create/create_inputs.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

using runtime::work_create::WorkCreateArgs;
using runtime::work_create::WorkCreateRecoverArgs;
using runtime::work_create::WorkCreateStatusArgs;

// accept is the one field marked as defaulted; its member starts as false.
KIV_RECORD_LAYOUT(WorkCreateArgs, .fields = {field<&R::input>(), field<&R::title>(), field<&R::request_key>(),
                                             field<&R::source>(), field<&R::accept>().defaulted(),
                                             field<&R::expected_preview>(), field<&R::expected_revision>()});

KIV_RECORD_LAYOUT(WorkCreateStatusArgs, .fields = {field<&R::key>()});

// expected_revision is a plain integer here but optional in WorkCreateArgs.
KIV_RECORD_LAYOUT(WorkCreateRecoverArgs, .fields = {field<&R::key>(), field<&R::expected_revision>()});

}  // namespace kiv::core::codec
