// `kiv init`: with an explicit manifest, or in a project that already has one,
// source initialisation; otherwise the intake of a project without one.
#pragma once

#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/onboarding/init_input.hpp"

namespace kiv::cli::onboarding {

core::Status run_init(Frame& frame, const InitInput& input);

}  // namespace kiv::cli::onboarding
