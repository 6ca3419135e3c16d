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
#include "runtime/operations/operation_handlers.hpp"
#include "store/catalog/event_page.hpp"

namespace kiv::cli {

// A source id, domain or locator: the one active source whose domain or
// locator is the reference, else the source (active or retired) with that id.
// NotFound "source <reference>"; InvalidInput "ambiguous source <reference>;
// specify one ID: <ids>" when several active sources match.
core::Result<store::sources::SourceWithState> resolve_source_reference(ProjectRead& read,
                                                                       const std::string& reference);

// The query of one history page: the window's bounds and limit, and its cursor
// read back (the reader's Json failure for a text that is not a cursor).
core::Result<store::catalog::EventPageQuery> window_query(const HistoryWindow& window);

// One page of the event log for `query`, printed; shared by `event history`
// and `source history`.
core::Status emit_event_history(Frame& frame, ProjectRead& read, const store::catalog::EventPageQuery& query);

core::Status run_event_show(
    Frame& frame, const EventShowArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::EventShow> handler);
core::Status run_event_history(
    Frame& frame, const EventHistoryArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::EventHistory> handler);
core::Status run_source_show(Frame& frame, const SourceRead& args);
core::Status run_source_history(Frame& frame, const SourceHistoryArgs& args);
core::Status run_object_show(
    Frame& frame, const ObjectShowArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ObjectShow> handler);

}  // namespace kiv::cli
