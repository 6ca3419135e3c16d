// The handlers of `kiv work claim`, `release`, `handoff` and `history`: a
// work item's runtime claims held by sessions, handing unfinished work on, and
// the pages of its event log. Only `claim` refreshes the sources; the others
// work while a source is unavailable.
#pragma once

#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"
#include "runtime/session/session_args.hpp"

namespace kiv::cli {

core::Status run_work_claim(Frame& frame, const runtime::session::ClaimArgs& args);
core::Status run_work_release(Frame& frame, const runtime::session::ReleaseArgs& args);
core::Status run_work_handoff(Frame& frame, const runtime::session::HandoffArgs& args);
core::Status run_work_history(Frame& frame, const runtime::session::HistoryArgs& args);

}  // namespace kiv::cli
