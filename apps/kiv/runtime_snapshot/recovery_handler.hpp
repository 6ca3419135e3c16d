// The handler of `kiv recovery inspect`: what a work-bound session left
// behind (its recovery checkpoint, the executions registered for its work with
// their verified states, the external reports about them) and the runtime
// findings of the project, read without refreshing a source, probing into a
// new state or writing anything.
#pragma once

#include <span>

#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/runtime_snapshot/runtime_args.hpp"
#include "runtime/operations/recovery_handlers.hpp"

namespace kiv::cli::runtime_snapshot {

using runtime_snapshot::RecoveryInspectArgs;

inline constexpr std::string_view kRecoveryNextStep =
    "Use doctor for read-only current-source and artifact diagnostics, then session resume to refresh "
    "sources "
    "and compile the successor context. Unknown executions and incomplete writes require explicit "
    "investigation before any retry.";

// InvalidInput "recovery inspection requires a work-bound session";
// RevisionConflict, nothing printed, when the project moved while it read.
core::Status run_recovery_inspect(
    Frame& frame, const RecoveryInspectArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::RecoveryInspect> handler);

// The runners of the recovery tree's operations.
std::span<const OperationRunner> recovery_runners();

}  // namespace kiv::cli::runtime_snapshot
