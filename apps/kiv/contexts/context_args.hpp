// The records of `kiv context` that its renderers take, under the names the
// command line reads them as; `branch context` compiles the same record.
#pragma once

#include "runtime/working_context/context_inputs.hpp"

namespace kiv::cli::inline contexts {

using ContextDeltaArgs = runtime::working_context::DeltaInput;
// The record the shared operation table names for compile, the one its tool reads too.
using CompileArgs = runtime::working_context::CompileInput;
using BootstrapArgs = runtime::working_context::BootstrapInput;
using BranchContextArgs = runtime::working_context::CompileInput;

// clang-format off
}  // namespace kiv::cli::contexts
// clang-format on
