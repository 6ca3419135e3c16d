// `init`: with an explicit manifest, or in a project that already has one,
// source initialisation; otherwise the intake of a project without one.
#pragma once

#include <filesystem>
#include <variant>

#include "core/errors.hpp"
#include "runtime/onboarding/init_input.hpp"
#include "runtime/onboarding/init_intake.hpp"
#include "runtime/onboarding/source_init.hpp"

namespace kiv::runtime::onboarding {

// A preview of source initialisation or of the intake, or the initialised project.
using InitResult = std::variant<SourceInitPreview, IntakePreview, InitializedProject>;

// The initialisation of the canonical project `root` (as the store names roots).
core::Result<InitResult> initialize_project(const std::filesystem::path& root, const InitInput& input);

}  // namespace kiv::runtime::onboarding
