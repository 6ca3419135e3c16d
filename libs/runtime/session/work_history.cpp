/*
 * Turns the arguments of a history request into one event page query and the store's page back
 * into the runtime's form. The work key is resolved first, then the cursor text is decoded, so
 * either can fail before events are listed. Cursors cross the boundary through two converters that
 * carry the same four values.
 */
#include "runtime/session/work_history.hpp"

#include <string>
#include <utility>

#include "core/codec/record.hpp"
#include "store/catalog/event_page.hpp"
#include "store/sessions/session_lookups.hpp"

namespace kiv::runtime::session {
namespace {

// The two cursor types declare their members in different orders, and designated initializers must
// follow the declaration, hence the differing order in the two converters.
store::catalog::EventCursor store_cursor(HistoryCursor cursor) {
  return {.project_id = std::move(cursor.project_id),
          .project_revision = cursor.project_revision,
          .created_at = cursor.created_at,
          .event_id = std::move(cursor.event_id)};
}

HistoryCursor history_cursor(store::catalog::EventCursor cursor) {
  return {.created_at = cursor.created_at,
          .event_id = std::move(cursor.event_id),
          .project_id = std::move(cursor.project_id),
          .project_revision = cursor.project_revision};
}

}  // namespace

core::Result<WorkHistoryPage> read_work_history(const OpenedRead& read, const HistoryArgs& args) {
  KIV_TRY_ASSIGN(std::string work_item_id,
                 store::sessions::find_work_id_by_key(read.store, read.project.id, args.work));
  std::optional<store::catalog::EventCursor> cursor;
  if (args.cursor) {
    KIV_TRY_ASSIGN(HistoryCursor given, core::codec::read_text<HistoryCursor>(*args.cursor));
    cursor = store_cursor(std::move(given));
  }
  using store::catalog::BranchFilter;
  const std::optional<std::string>& branch = read.project.current_branch_id;
  // The branch filter is chosen in order: all_branches wins even when the project has a current
  // branch, then that branch applies, and a project without one reads main.
  store::catalog::EventPageQuery query{
      .work_item_id = std::move(work_item_id),
      .session_id = args.session,
      .cursor = std::move(cursor),
      .branch = args.all_branches ? BranchFilter::any()
                : branch          ? BranchFilter::branch(*branch)
                                  : BranchFilter::main(),
      .event_type = args.event_type,
      .after_revision = args.after_revision,
      .limit = args.limit,
  };
  KIV_TRY_ASSIGN(store::catalog::EventPage page,
                 store::catalog::list_events_entry(read.store, read.project.id, query));
  WorkHistoryPage history{.events = std::move(page.events), .project_revision = page.project_revision};
  // With no further page the cursor stays empty, which tells the caller to stop.
  if (page.next_cursor) history.next_cursor = history_cursor(std::move(*page.next_cursor));
  return history;
}

}  // namespace kiv::runtime::session
