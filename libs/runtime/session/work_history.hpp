// The pages of a work item's event log, newest first, that `work history`
// reads: its events on the project's current line (or every branch), narrowed
// to a session, an event type or the revisions after one, and continued from
// the cursor the previous page ended with.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/errors.hpp"
#include "runtime/opened_read.hpp"
#include "runtime/session/session_args.hpp"
#include "store/events/events.hpp"

namespace kiv::runtime::session {

struct WorkHistoryPage {
  std::vector<store::events::EventRecord> events;
  uint64_t project_revision = 0;  // read with the events
  // Where to read on; none when no later event matches.
  std::optional<HistoryCursor> next_cursor;
};

// NotFound for a work key the project never had; a cursor that is not one
// fails as its codec reads it.
core::Result<WorkHistoryPage> read_work_history(const OpenedRead& read, const HistoryArgs& args);

}  // namespace kiv::runtime::session
