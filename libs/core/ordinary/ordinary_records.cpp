#include "core/ordinary/ordinary_records.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(OrdinaryWorkPolicy,
                  .fields = {field<&OrdinaryWorkPolicy::version>(), field<&OrdinaryWorkPolicy::policy_id>(),
                             field<&OrdinaryWorkPolicy::authorized_by>(),
                             field<&OrdinaryWorkPolicy::authorized_at>(),
                             field<&OrdinaryWorkPolicy::reason>(), field<&OrdinaryWorkPolicy::work_items>()});

KIV_RECORD_LAYOUT(OrdinaryArtifact,
                  .fields = {field<&OrdinaryArtifact::locator>(), field<&OrdinaryArtifact::sha256>()});

KIV_RECORD_LAYOUT(OrdinaryCompletion,
                  .fields = {
                      field<&OrdinaryCompletion::version>(), field<&OrdinaryCompletion::request_key>(),
                      field<&OrdinaryCompletion::policy>(), field<&OrdinaryCompletion::policy_fingerprint>(),
                      field<&OrdinaryCompletion::kind>(), field<&OrdinaryCompletion::actor>(),
                      field<&OrdinaryCompletion::basis>(), field<&OrdinaryCompletion::confirmed_at>(),
                      field<&OrdinaryCompletion::acceptance>(), field<&OrdinaryCompletion::artifacts>()});

}  // namespace kiv::core::codec
