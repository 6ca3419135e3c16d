// The records of `kiv branch` that its renderers take: the ones the runtime
// declares, under the names the command line reads them as.
#pragma once

#include "runtime/branch/branch_inputs.hpp"
#include "runtime/working_context/context_inputs.hpp"

namespace kiv::cli::inline branch {

using runtime::branch::BranchDeltaArgs;
using runtime::branch::BranchShowArgs;
using BranchContextCommandArgs = runtime::working_context::BranchContextCommandInput;

// clang-format off
}  // namespace kiv::cli::branch
// clang-format on
