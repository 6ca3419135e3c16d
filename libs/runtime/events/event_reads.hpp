// `event show`, `event history` and `source history`: one immutable event, its
// payload only on request, and one page of the event log by a revision-bound
// cursor, of the whole log or of one source's events.
#pragma once

#include <optional>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/events/history_inputs.hpp"
#include "runtime/opened_read.hpp"
#include "store/catalog/event_page.hpp"
#include "store/events/events.hpp"

namespace kiv::runtime::events {

struct ShownEvent {
  // Asked in full: the whole record, its payload within the input's limit.
  std::optional<store::events::EventRecord> record;
  // Otherwise the event's summary as the log reads it.
  core::Json summary;
};

// The event `input.id` names (NotFound "event <id>"); in full only when its
// stored payload is within `input.max_bytes` (the read limit's InvalidInput).
core::Result<ShownEvent> show_event(const OpenedRead& read, const EventShowArgs& input);

struct EventHistory {
  store::catalog::EventPageQuery query;  // as the page was read, every filter resolved
  store::catalog::EventPage page;
};

// The page of `query` (its window already read from the input) narrowed by
// the input's filters: the work item by key (NotFound "work item <key>"), the
// session, the source by reference (as resolve_source_reference), the type,
// the importance, and the branch, the main line or any.
core::Result<EventHistory> event_history(const OpenedRead& read, const EventHistoryArgs& input,
                                         store::catalog::EventPageQuery query);

// The page of `query` narrowed to the events of the source `input.reference`
// names (as resolve_source_reference; a retired source by its id).
core::Result<EventHistory> source_history(const OpenedRead& read, const SourceHistoryArgs& input,
                                          store::catalog::EventPageQuery query);

}  // namespace kiv::runtime::events
