#include "core/ordinary_records.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(core::OrdinaryWorkPolicy,
                  .fields = {field<&R::version>(), field<&R::policy_id>(), field<&R::authorized_by>(),
                             field<&R::authorized_at>(), field<&R::reason>(), field<&R::work_items>()});

KIV_RECORD_LAYOUT(core::OrdinaryArtifact, .fields = {field<&R::locator>(), field<&R::sha256>()});

KIV_RECORD_LAYOUT(core::OrdinaryCompletion,
                  .fields = {field<&R::version>(), field<&R::request_key>(), field<&R::policy>(),
                             field<&R::policy_fingerprint>(), field<&R::kind>(), field<&R::actor>(),
                             field<&R::basis>(), field<&R::confirmed_at>(), field<&R::acceptance>(),
                             field<&R::artifacts>()});

}  // namespace kiv::core::codec
