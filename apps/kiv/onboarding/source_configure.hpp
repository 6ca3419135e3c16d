// `kiv source configure`: replaces the project's source mapping with a
// complete new manifest while the project keeps its name and external key
// (the runtime's `configure_sources`); `source configure-status` compares a
// configuration's receipt with the manifest on disk.
#pragma once

#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"
#include "runtime/operations/source_handlers.hpp"
#include "runtime/source_maintenance/source_inputs.hpp"

namespace kiv::cli::onboarding {

using runtime::source_maintenance::SourceConfigureArgs;
using runtime::source_maintenance::SourceConfigureStatusArgs;

// The preview (JSON whatever --json says), the no-change document, or the
// applied configuration's receipt (--json) or its one line.
core::Status run_source_configure(
    Frame& frame, const SourceConfigureArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SourceConfigure> configure);

// The stored receipt of a configuration beside what the manifest holds now;
// JSON whatever --json says. Reads only.
core::Status run_source_configure_status(
    Frame& frame, const SourceConfigureStatusArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SourceConfigureStatus> inspect);

}  // namespace kiv::cli::onboarding
