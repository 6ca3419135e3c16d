// The handlers of `kiv event`: appending one caller event through the same
// store rules as the MCP tool; one immutable event (its payload only on
// request) and pages of event history by a revision-bound cursor. The reads
// end by checking that the project did not move while they read.
#pragma once

#include "core/args/matches.hpp"
#include "core/errors.hpp"
#include "kiv/event/event_args.hpp"
#include "kiv/frame/dispatch.hpp"
#include "runtime/events/append_input.hpp"
#include "runtime/operations/event_handlers.hpp"

namespace kiv::cli::inline event {

// Appends the caller's event after a full source refresh at the expected
// revision; prints the event (JSON with --json) and the revision it committed.
core::Status run_event_append(
    Frame& frame, const runtime::events::AppendEventInput& input,
    runtime::operations::HandlerOf<runtime::operations::Operation::EventAppend> handler);

core::Status run_event_show(
    Frame& frame, const EventShowArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::EventShow> handler);
core::Status run_event_history(
    Frame& frame, const EventHistoryArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::EventHistory> handler);

// clang-format off
}  // namespace kiv::cli::event
// clang-format on
