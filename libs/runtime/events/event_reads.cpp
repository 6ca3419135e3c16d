/*
 * Answers event reads from an already opened project: one event, or one page of the log. The
 * history functions take a query holding the page window, fill in its filters by turning keys and
 * references into ids, and return it beside the page. A name that cannot be resolved returns its
 * error before the log is read.
 */
#include "runtime/events/event_reads.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "runtime/read_limit.hpp"
#include "runtime/source_reference.hpp"
#include "store/events/event_log_reads.hpp"
#include "store/events/event_lookup.hpp"
#include "store/sessions/session_lookups.hpp"

namespace kiv::runtime::events {

core::Result<ShownEvent> show_event(const OpenedRead& read, const EventShowArgs& input) {
  const std::string& project_id = read.project.id;
  ShownEvent shown;
  if (input.full) {
    // The stored size is checked before the record is loaded, so an oversized payload is refused
    // without being read. A negative size counts as 0; cast directly, -1 would become
    // 18446744073709551615 and fail the limit.
    KIV_TRY_ASSIGN(const int64_t size,
                   store::catalog::event_payload_size(read.store.connection, project_id, input.id));
    KIV_TRY(check_read_limit(static_cast<uint64_t>(std::max<int64_t>(size, 0)), input.max_bytes));
    KIV_TRY_ASSIGN(shown.record, store::events::get_event(read.store.connection, project_id, input.id));
  } else {
    KIV_TRY_ASSIGN(shown.summary, store::events::event_summary(read.store.connection, project_id, input.id));
  }
  return shown;
}

core::Result<EventHistory> event_history(const OpenedRead& read, const EventHistoryArgs& input,
                                         store::catalog::EventPageQuery query) {
  if (input.work) {
    KIV_TRY_ASSIGN(query.work_item_id,
                   store::sessions::find_work_id_by_key(read.store, read.project.id, *input.work));
  }
  query.session_id = input.session;
  if (input.source) {
    KIV_TRY_ASSIGN(const store::sources::SourceWithState found,
                   resolve_source_reference(read, *input.source));
    query.source_id = found.source.id;
  }
  query.event_type = input.event_type;
  query.importance = input.importance;
  using store::catalog::BranchFilter;
  // A named branch wins over `main` when both are given; with neither, events of any branch match.
  query.branch = input.branch ? BranchFilter::branch(*input.branch)
                 : input.main ? BranchFilter::main()
                              : BranchFilter::any();
  KIV_TRY_ASSIGN(store::catalog::EventPage page,
                 store::catalog::list_events_entry(read.store, read.project.id, query));
  // The query is moved only now, after the page read has used it.
  return EventHistory{std::move(query), std::move(page)};
}

core::Result<EventHistory> source_history(const OpenedRead& read, const SourceHistoryArgs& input,
                                          store::catalog::EventPageQuery query) {
  KIV_TRY_ASSIGN(const store::sources::SourceWithState found,
                 resolve_source_reference(read, input.reference));
  query.source_id = found.source.id;
  KIV_TRY_ASSIGN(store::catalog::EventPage page,
                 store::catalog::list_events_entry(read.store, read.project.id, query));
  return EventHistory{std::move(query), std::move(page)};
}

}  // namespace kiv::runtime::events
