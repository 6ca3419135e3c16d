// `kiv init`: the runtime's `initialize_project` on the canonical project
// root, printed: a source initialisation's preview (JSON under --json), an
// intake preview (JSON whatever --json says), or the initialised project
// (JSON under --json), a scan with issues then reported as SourceStale.
#pragma once

#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"
#include "runtime/onboarding/onboarding_operations.hpp"
#include "runtime/operations/init_handlers.hpp"

namespace kiv::cli::onboarding {

using runtime::onboarding::InitInput;

core::Status run_init(Frame& frame, const InitInput& input,
                      runtime::operations::HandlerOf<runtime::operations::Operation::Init> initialize);

// Prints what an initialisation gave, and reports a scan with issues after it. `input`: the options the
// preview was made with, which the accept line it prints repeats.
core::Status render_init(Frame& frame, const runtime::onboarding::InitResult& result,
                         const InitInput& input = {});

}  // namespace kiv::cli::onboarding
