/*
 * Lists the members of the two intake argument records for the record codec, in the order the
 * header declares them.
 */
#include "kiv/onboarding/onboarding_commands.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(cli::onboarding::IntakeReviewArgs,
                  .fields = {field<&R::source>(), field<&R::write_draft>(), field<&R::from_review>()});
KIV_RECORD_LAYOUT(cli::onboarding::IntakeInspectArgs,
                  .fields = {field<&R::branch>(), field<&R::source_sha>()});

}  // namespace kiv::core::codec
