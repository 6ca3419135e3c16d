#include "kiv/onboarding/init_command.hpp"

#include <filesystem>

#include "kiv/onboarding/init_intake.hpp"
#include "kiv/onboarding/source_init.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::cli::onboarding {

core::Status run_init(Frame& frame, const InitInput& input) {
  KIV_TRY_ASSIGN(std::string root, store::sources::canonical_root(frame.globals.project));
  const bool has_manifest = project_has_manifest(root);
  if (has_manifest && (!input.field_map.empty() || !input.status_map.empty()))
    return core::fail(core::Error::invalid_input(
        "project already has a manifest; edit its source options and run source reindex to update mappings"));
  const bool intake_options = input.from_draft || input.goal || input.write_draft;
  if (input.manifest || (has_manifest && !intake_options))
    return run_source_init(frame, {.project = root,
                                   .manifest = input.manifest,
                                   .accept = input.accept,
                                   .expected_preview = input.expected_preview});
  return run_intake_init(frame, root, input);
}

}  // namespace kiv::cli::onboarding
