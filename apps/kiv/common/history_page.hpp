// A page of the event log as `event history` and `source history` read and
// print it: the cursor window read before the project is opened, the page the
// handler reads, and the check that the project did not move while it read.
#pragma once

#include <utility>

#include "core/errors.hpp"
#include "kiv/common/read_windows.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/frame/read_frame.hpp"
#include "runtime/events/event_reads.hpp"
#include "runtime/operations/operation_handler.hpp"
#include "store/catalog/event_page.hpp"

namespace kiv::cli::inline common {

// The query of one history page: the window's bounds and limit, and its cursor
// read back (the reader's Json failure for a text that is not a cursor).
core::Result<store::catalog::EventPageQuery> window_query(const HistoryWindow& window);

// Prints one page of the event log.
core::Status print_event_page(Frame& frame, ProjectRead& read, const store::catalog::EventPageQuery& query,
                              const store::catalog::EventPage& page);

// A page of the log, of the whole project or of one source.
template <runtime::operations::Operation Op, class Args>
core::Status run_history_page(Frame& frame, const Args& args, runtime::operations::HandlerOf<Op> handler) {
  KIV_TRY_ASSIGN(store::catalog::EventPageQuery query, window_query(args.window));
  KIV_TRY_ASSIGN(ProjectRead read, open_held_read(frame.globals.project));
  KIV_TRY_ASSIGN(const runtime::events::EventHistory history,
                 handler(opened_read(read), args, std::move(query)));
  return print_event_page(frame, read, history.query, history.page);
}

// clang-format off
}  // namespace kiv::cli::common
// clang-format on
