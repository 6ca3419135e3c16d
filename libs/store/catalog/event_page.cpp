#include "store/catalog/event_page.hpp"

#include <fmt/format.h>

#include <array>

#include "core/cross_check.hpp"
#include "core/event_payload/importance.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "store/events/event_binding.hpp"
#include "store/events/withheld_nonce.hpp"
#include "store/lookups/store_lookups.hpp"
#include "store/projection/projected_query.hpp"
#include "store/sqlite/transaction.hpp"

namespace kiv::store::catalog {

using events::event_row;
using events::EventRecord;
using events::object_exists;
using events::revision_to_sql;
using events::withhold_execution_nonce;
namespace {

// The references a history view prints of a payload, each kept only when it is text.
constexpr std::string_view kPayloadReferences =
    "json_object('artifact_id',CASE WHEN json_type(payload_json,'$.artifact_id')='text' THEN "
    "json_extract(payload_json,'$.artifact_id') END,'checkpoint_id',CASE WHEN "
    "json_type(payload_json,'$.checkpoint_id')='text' THEN json_extract(payload_json,"
    "'$.checkpoint_id') END,'source_id',CASE WHEN json_type(payload_json,'$.source_id')='text' "
    "THEN json_extract(payload_json,'$.source_id') END)";

// The references of a "source.projected" event without reading its payload,
// whose change list may be megabytes: its payload's schema has no artifact or
// checkpoint, and its source, when one of the project's, is found by that
// source's entry for this very event (project, source, revision, time, id) in
// the projections' index. Any other payload is read.
constexpr std::string_view kProjectedReferences =
    "(SELECT json_object('artifact_id',NULL,'checkpoint_id',NULL,'source_id',s.id) FROM sources s "
    "WHERE s.project_id=events.project_id AND EXISTS(SELECT 1 FROM events p INDEXED BY "
    "source_projection_warnings WHERE p.project_id=s.project_id AND p.event_type='source.projected' "
    "AND json_extract(p.payload_json,'$.source_id')=+s.id AND p.project_revision=events.project_revision "
    "AND p.created_at=events.created_at AND p.id=events.id))";

// The event columns with the payload read whole, or as only the members a
// history view prints of it (kPayloadReferences). A payload may be megabytes
// of change list; the view prints three ids of it.
std::string page_columns(PagePayload payload) {
  std::string columns = event_row().select_list();
  if (payload == PagePayload::References) {
    static constexpr std::string_view kWhole = ",payload_json,";
    const size_t at = columns.find(kWhole);
    columns.replace(at, kWhole.size(),
                    fmt::format(",CASE WHEN event_type='source.projected' THEN coalesce({},{}) ELSE {} END,",
                                kProjectedReferences, kPayloadReferences, kPayloadReferences));
  }
  return columns;
}

// The cross-checked build reads every "source.projected" event's references
// from its whole payload too.
core::Status check_projected_references(sqlite::Connection& connection, const std::string& project_id,
                                        const std::vector<EventRecord>& events) {
  static const std::string kWhole =
      fmt::format("SELECT {} FROM events WHERE project_id=?1 AND id=?2", kPayloadReferences);
  for (const EventRecord& event : events) {
    if (event.event_type != "source.projected") continue;
    KIV_TRY_ASSIGN(std::string whole, connection.query_value<std::string>(kWhole, project_id, event.id));
    KIV_TRY_ASSIGN(core::Json read, core::json::parse(whole));
    if (read != event.payload)
      core::cross_check_failed("a projection's references in a history page",
                               fmt::format("{}: {} from the index, {} from the payload", event.id,
                                           event.payload.dump(), read.dump()));
  }
  return {};
}

// What a page's rows are found by: the project's log, or one work item's or
// one session's events, each of those by type when the page asks for one type.
enum class PageSeek { Project, WorkItem, Session };

// The page statement; the payload's columns, the visibility condition, the
// cursor condition and what the rows are found by vary. With a cursor the
// row-value comparison stands on its own, so SQLite seeks the log's (project,
// revision, time, id) index to the cursor instead of walking the project's log
// from its start. A page of one work item or session seeks that item's or
// session's index, by type when one is asked: `+project_id` keeps SQLite, which
// has no statistics, from walking the project's log in order and filtering
// each row instead. Its LIMIT is the largest page and the page is stepped no
// further than its size (?12 stays bound, unused), so the statement is planned once.
std::string page_statement(PagePayload payload, bool visible_only, bool with_cursor, PageSeek seek,
                           bool typed) {
  const bool anchored = seek != PageSeek::Project;
  return fmt::format(
      "SELECT {} FROM events WHERE {}project_id=?1 AND ({}) "
      "AND {} AND {} "
      "AND (?4 OR branch_id IS ?5) AND {} AND (?7 IS NULL OR importance=?7) "
      "AND {} "
      "AND (?13 IS NULL OR (event_type LIKE 'source.%' AND json_extract(payload_json,'$.source_id')=?13)) "
      "AND (?14 IS NULL OR project_revision<=?14) "
      "AND (NOT ?15 OR event_type LIKE 'source.%') "
      "ORDER BY project_revision,created_at,id LIMIT 1001",
      page_columns(payload), anchored ? "+" : "",
      visible_only ? projection::visibility_clause("events", "events.id") : "1",
      seek == PageSeek::WorkItem ? "work_item_id=?2" : "(?2 IS NULL OR work_item_id=?2)",
      seek == PageSeek::Session ? "session_id=?3" : "(?3 IS NULL OR session_id=?3)",
      anchored && typed ? "event_type=?6" : "(?6 IS NULL OR event_type=?6)",
      // A cursor comes without after_revision (refused before), so its statement needs no second range.
      with_cursor ? "(project_revision,created_at,id)>(?9,?10,?11) AND ?8=0"
                  : "project_revision>?8 AND ?9 IS NULL");
}

// Every variant of the page statement, made once.
const std::string& page_text(PagePayload payload, bool visible_only, bool with_cursor, PageSeek seek,
                             bool typed) {
  static const auto kStatements = [] {
    std::array<std::string, 48> texts;
    for (size_t i = 0; i < texts.size(); ++i)
      texts[i] = page_statement(i & 1 ? PagePayload::References : PagePayload::Whole, (i >> 1) & 1,
                                (i >> 2) & 1, static_cast<PageSeek>((i >> 3) % 3), i >= 24);
    return texts;
  }();
  const size_t index = static_cast<size_t>(payload == PagePayload::References) + 2 * visible_only +
                       4 * with_cursor + 8 * static_cast<size_t>(seek) + 24 * typed;
  return kStatements[index];
}

bool valid_importance(const std::string& importance) {
  return core::codec::enum_from_name<core::event_payload::EventImportance>(importance).has_value();
}

core::Status check_query(const EventPageQuery& query) {
  if (query.limit < 1 || query.limit > 1000)
    return core::fail(core::Error::invalid_input("event limit must be 1..1000"));
  if (query.cursor && query.after_revision != 0)
    return core::fail(core::Error::invalid_input("use either an event cursor or after_revision"));
  if ((query.event_type && core::text::trim(*query.event_type).empty()) ||
      (query.importance && !valid_importance(*query.importance)))
    return core::fail(core::Error::invalid_input("invalid event type or importance filter"));
  return {};
}

core::Status check_bounds(sqlite::Connection& connection, const std::string& project_id,
                          const EventPageQuery& query, uint64_t current) {
  if (query.through_revision) {
    const uint64_t through = *query.through_revision;
    if (through > current || through < query.after_revision ||
        (query.cursor && through < query.cursor->project_revision))
      return core::fail(
          core::Error::invalid_input("event revision range is outside the current project/cursor bounds"));
  }
  if (query.source_id) KIV_TRY(object_exists(connection, "sources", project_id, *query.source_id));
  if (query.work_item_id) KIV_TRY(object_exists(connection, "work_items", project_id, *query.work_item_id));
  if (query.session_id) KIV_TRY(object_exists(connection, "sessions", project_id, *query.session_id));
  if (query.branch.mode == BranchFilter::Mode::Branch)
    KIV_TRY(object_exists(connection, "branches", project_id, query.branch.branch_id));
  if (query.cursor) {
    const EventCursor& cursor = *query.cursor;
    if (cursor.project_id != project_id)
      return core::fail(core::Error::invalid_input("event cursor belongs to another project"));
    KIV_TRY(revision_to_sql(cursor.project_revision));
    KIV_TRY_ASSIGN(bool exists, lookups::event_identity_exists(connection, project_id, cursor.event_id,
                                                               cursor.project_revision, cursor.created_at));
    if (!exists)
      return core::fail(core::Error::invalid_input("event cursor does not identify an existing event"));
  }
  return {};
}

}  // namespace

core::Result<EventPage> list_events_page(sqlite::Connection& connection, const std::string& project_id,
                                         const EventPageQuery& query, bool source_events_only,
                                         bool visible_only, PagePayload payload) {
  KIV_TRY(check_query(query));
  KIV_TRY_ASSIGN(sqlite::Transaction transaction,
                 sqlite::Transaction::begin(connection, sqlite::TransactionMode::Deferred));
  KIV_TRY_ASSIGN(std::optional<int64_t> revision,
                 connection.query_optional_value<int64_t>("SELECT project_revision FROM projects WHERE id=?1",
                                                          project_id));
  if (!revision) return core::fail(core::Error::not_found(fmt::format("project {}", project_id)));
  EventPage page;
  page.project_revision = static_cast<uint64_t>(*revision);
  KIV_TRY(check_bounds(connection, project_id, query, page.project_revision));

  KIV_TRY_ASSIGN(int64_t after, revision_to_sql(query.after_revision));
  std::optional<int64_t> through;
  if (query.through_revision) {
    KIV_TRY_ASSIGN(through, revision_to_sql(*query.through_revision));
  }
  std::optional<int64_t> cursor_revision, cursor_time;
  std::optional<std::string> cursor_id;
  if (query.cursor) {
    KIV_TRY_ASSIGN(cursor_revision, revision_to_sql(query.cursor->project_revision));
    cursor_time = query.cursor->created_at;
    cursor_id = query.cursor->event_id;
  }
  const bool any_branch = query.branch.mode == BranchFilter::Mode::Any;
  std::optional<std::string> branch_id;
  if (query.branch.mode == BranchFilter::Mode::Branch) branch_id = query.branch.branch_id;

  const PageSeek seek = query.work_item_id ? PageSeek::WorkItem
                        : query.session_id ? PageSeek::Session
                                           : PageSeek::Project;
  {
    KIV_TRY_ASSIGN(
        sqlite::Statement rows,
        connection.query(
            page_text(payload, visible_only, query.cursor.has_value(), seek, query.event_type.has_value()),
            project_id, query.work_item_id, query.session_id, any_branch, branch_id, query.event_type,
            query.importance, after, cursor_revision, cursor_time, cursor_id,
            static_cast<int64_t>(query.limit + 1), query.source_id, through, source_events_only));
    KIV_TRY_ASSIGN(page.events, event_row().read_up_to(rows, query.limit + 1));
  }
  if constexpr (core::kCrossCheck) {
    if (payload == PagePayload::References)
      KIV_TRY(check_projected_references(connection, project_id, page.events));
  }
  for (EventRecord& event : page.events) withhold_execution_nonce(event.event_type, event.payload);
  if (page.events.size() > query.limit) {
    page.events.resize(query.limit);
    const EventRecord& last = page.events.back();
    page.next_cursor = EventCursor{project_id, last.project_revision, last.created_at, last.id};
  }
  KIV_TRY(transaction.commit());
  return page;
}

core::Result<EventPage> list_events_entry(opening::StoreHandle& store, const std::string& project_id,
                                          const EventPageQuery& query) {
  return list_events_page(store.connection, project_id, query, false, false, PagePayload::References);
}

core::Result<EventPage> list_events_for_view(opening::StoreHandle& store, const std::string& project_id,
                                             const EventPageQuery& query) {
  return list_events_page(store.connection, project_id, query, true, false);
}

core::Result<int64_t> event_payload_size(sqlite::Connection& connection, const std::string& project_id,
                                         const std::string& event_id) {
  KIV_TRY_ASSIGN(std::optional<int64_t> size,
                 connection.query_optional_value<int64_t>(
                     "SELECT length(CAST(payload_json AS BLOB)) FROM events WHERE project_id=?1 AND id=?2",
                     project_id, event_id));
  if (!size) return core::fail(core::Error::not_found(fmt::format("event {}", event_id)));
  return *size;
}

}  // namespace kiv::store::catalog
