/*
 * Fixes the stored members of an intake draft and their order, and writes a draft as pretty text
 * through that layout.
 */
#include "runtime/onboarding/intake_draft.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

using runtime::onboarding::IntakeDraft;

// Members appear in the file text in this order, whatever their order in the struct.
KIV_RECORD_LAYOUT(IntakeDraft,
                  .fields = {field<&R::schema_version>(), field<&R::project_root>(),
                             field<&R::inventory_fingerprint>(), field<&R::inventory>(), field<&R::git>(),
                             field<&R::authority_mapping>(), field<&R::generated_files>(), field<&R::gaps>(),
                             field<&R::ambiguous_domains>(), field<&R::observations>()});

}  // namespace kiv::core::codec

namespace kiv::runtime::onboarding {

std::string draft_file_text(const IntakeDraft& draft) {
  return core::codec::to_pretty_text(draft);
}

}  // namespace kiv::runtime::onboarding
