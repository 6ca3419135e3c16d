#include "core/mutation/mutation_records.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(HostEditBinding,
                  .fields = {field<&HostEditBinding::version>(), field<&HostEditBinding::request_key>(),
                             field<&HostEditBinding::request_hash>(), field<&HostEditBinding::actor>(),
                             field<&HostEditBinding::action>()});

KIV_RECORD_LAYOUT(MutationTarget, .fields = {field<&MutationTarget::kind>(), field<&MutationTarget::meta>()});

KIV_RECORD_LAYOUT(MutationPatch, .min_elements = 5,
                  .fields = {field<&MutationPatch::version>(), field<&MutationPatch::target>(),
                             field<&MutationPatch::source_config>(), field<&MutationPatch::intent>(),
                             field<&MutationPatch::changes>(),
                             field<&MutationPatch::work_action>().omit_when_absent(),
                             field<&MutationPatch::host_edit>().omit_when_absent()});

}  // namespace kiv::core::codec
