// The drill-down reads: one immutable event (its payload only on request),
// pages of event history by a revision-bound cursor, one registered source
// with an optional verified copy of its bytes, the history of one source,
// and one projected object or checkpoint. None of them writes; each ends by
// checking that the project did not move while it read.
#pragma once

#include <string>

#include "core/errors.hpp"
#include "kiv/event_command.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/frame/read_frame.hpp"
#include "kiv/object_command.hpp"
#include "kiv/source_command.hpp"
#include "runtime/operations/event_handlers.hpp"
#include "runtime/operations/object_handlers.hpp"
#include "runtime/operations/source_handlers.hpp"
#include "store/catalog/event_page.hpp"

namespace kiv::cli {

// The query of one history page: the window's bounds and limit, and its cursor
// read back (the reader's Json failure for a text that is not a cursor).
core::Result<store::catalog::EventPageQuery> window_query(const HistoryWindow& window);

core::Status run_event_show(
    Frame& frame, const EventShowArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::EventShow> handler);
core::Status run_event_history(
    Frame& frame, const EventHistoryArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::EventHistory> handler);
core::Status run_source_show(
    Frame& frame, const SourceRead& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SourceShow> handler);
core::Status run_source_history(
    Frame& frame, const SourceHistoryArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SourceHistory> handler);
core::Status run_object_show(
    Frame& frame, const ObjectShowArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ObjectShow> handler);

}  // namespace kiv::cli
