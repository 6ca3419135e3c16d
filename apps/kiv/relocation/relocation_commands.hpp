// `kiv source relocate`, `relocate-status` and `relocate-recover`: the
// project's canonical root (and, for an accept, its runtime directory) handed
// to the runtime's relocation handlers, and their answers printed as JSON
// whatever --json says.
#pragma once

#include "kiv/frame/dispatch.hpp"
#include "runtime/operations/source_handlers.hpp"
#include "runtime/source_maintenance/source_inputs.hpp"

namespace kiv::cli::relocation {

using runtime::source_maintenance::RelocateArgs;
using runtime::source_maintenance::RelocateRecoverArgs;
using runtime::source_maintenance::RelocateStatusArgs;

core::Status run_relocate(
    Frame& frame, const RelocateArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SourceRelocate> handler);
core::Status run_relocate_status(
    Frame& frame, const RelocateStatusArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SourceRelocateStatus> handler);
core::Status run_relocate_recover(
    Frame& frame, const RelocateRecoverArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SourceRelocateRecover> handler);

}  // namespace kiv::cli::relocation
