// The handler of `kiv session compaction`: a host reports a completed native
// compaction (`observe`), the agent reads the current assessment (`inspect`)
// or postpones the session-switch suggestion until the next compaction
// (`defer`). None of them opens a session; the runtime assesses and records.
#pragma once

#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/session/session_args.hpp"
#include "runtime/operations/session_handlers.hpp"

namespace kiv::cli::inline session {

// Each prints the runtime's answer: pretty JSON, or its state, guidance and
// any observation as text.
core::Status run_compaction_observe(
    Frame& frame, const CompactionObserveArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SessionCompactionObserve> handler);
core::Status run_compaction_inspect(
    Frame& frame, const CompactionInspectArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SessionCompactionInspect> handler);
core::Status run_compaction_defer(
    Frame& frame, const CompactionDeferArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SessionCompactionDefer> handler);

// clang-format off
}  // namespace kiv::cli::session
// clang-format on
