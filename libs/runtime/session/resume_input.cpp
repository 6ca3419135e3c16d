#include "runtime/session/resume_input.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

using runtime::session::ResumeInput;

KIV_RECORD_LAYOUT(ResumeInput,
                  .fields = {field<&R::from_session, AsUlid>(), field<&R::work>(), field<&R::agent>(),
                             field<&R::provider>(), field<&R::model>(), field<&R::claim>().defaulted(),
                             field<&R::no_claim>().defaulted(), field<&R::ttl_ms>(),
                             field<&R::expected_revision>(), field<&R::budget>().defaulted(),
                             field<&R::path>(), field<&R::tag>(), field<&R::goal>().defaulted(),
                             field<&R::source_sha>()});

}  // namespace kiv::core::codec
