/*
 * Lays out the fields of three mutation records for the codec, in the order in which their text is
 * written and their array form is read.
 */
#include "core/mutation/mutation_records.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(mutation::HostEditBinding,
                  .fields = {field<&R::version>(), field<&R::request_key>(), field<&R::request_hash>(),
                             field<&R::actor>(), field<&R::action>()});

KIV_RECORD_LAYOUT(mutation::MutationTarget, .fields = {field<&R::kind>(), field<&R::meta>()});

// The first five fields must be present in an array; the two marked optional are dropped when
// unset, not written as null.
KIV_RECORD_LAYOUT(mutation::MutationPatch, .min_elements = 5,
                  .fields = {field<&R::version>(), field<&R::target>(), field<&R::source_config>(),
                             field<&R::intent>(), field<&R::changes>(),
                             field<&R::work_action>().omit_when_absent(),
                             field<&R::host_edit>().omit_when_absent()});

}  // namespace kiv::core::codec
