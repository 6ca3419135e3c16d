/*
 * Picks source initialisation or the intake from the options and the manifest on disk, then
 * returns either result as one variant.
 */
#include "runtime/onboarding/onboarding_operations.hpp"

#include <utility>

namespace kiv::runtime::onboarding {
namespace {

// A variant does not convert to a wider one, so the held alternative is moved out and rewrapped;
// InitResult must list each of them.
template <class Result>
core::Result<InitResult> widened(core::Result<Result> result) {
  if (!result) return core::fail(std::move(result).error());
  return std::visit([](auto&& shown) { return InitResult{std::move(shown)}; }, std::move(*result));
}

}  // namespace

core::Result<InitResult> initialize_project(const std::filesystem::path& root, const InitInput& input) {
  const bool has_manifest = project_has_manifest(root);
  if (has_manifest && (!input.field_map.empty() || !input.status_map.empty()))
    return core::fail(core::Error::invalid_input(
        "project already has a manifest; edit its source options and run source reindex to update mappings"));
  const bool intake_options = input.from_draft || input.goal || input.write_draft;
  // An explicit manifest outranks the intake options; without one, a goal sends even a project
  // that has a manifest to the intake.
  if (input.manifest || (has_manifest && !intake_options))
    return widened(initialize_sources({.project = root.native(),
                                       .manifest = input.manifest,
                                       .accept = input.accept,
                                       .expected_preview = input.expected_preview}));
  return widened(intake_init(root, input));
}

}  // namespace kiv::runtime::onboarding
