// The handlers of `kiv work claim`, `release`, `handoff` and `history`: a
// work item's runtime claims held by sessions, handing unfinished work on, and
// the pages of its event log. Only `claim` refreshes the sources; the others
// work while a source is unavailable. Each opens the project, picks the
// acting session and hands the rest to its operation's handler.
#pragma once

#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"
#include "runtime/operations/work_handlers.hpp"
#include "runtime/session/session_args.hpp"

namespace kiv::cli::inline work {

core::Status run_work_claim(
    Frame& frame, const runtime::session::ClaimArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::WorkClaim> handler);
core::Status run_work_release(
    Frame& frame, const runtime::session::ReleaseArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::WorkRelease> handler);
core::Status run_work_handoff(
    Frame& frame, const runtime::session::HandoffArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::WorkHandoff> handler);
core::Status run_work_history(
    Frame& frame, const runtime::session::HistoryArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::WorkHistory> handler);

// clang-format off
}  // namespace kiv::cli::work
// clang-format on
