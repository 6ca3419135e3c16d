/*
 * Serves single objects and pages from a scoped read by testing the visibility table before the
 * store's ordinary readers are called. Pages take a bound cursor apart, check its version, scope
 * digest and position, hand the inner cursor to the store, and bind the store's continuation again
 * on the way out. The temporary visibility table must already be filled on the read's connection,
 * since the checks and the generated SQL query it.
 */
#include "store/scoped_read/visible_reads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/codec/record_layout.hpp"
#include "store/catalog/paging_cursors.hpp"
#include "store/events/event_lookup.hpp"
#include "store/evidence/evidence_store.hpp"
#include "store/scoped_read/visibility.hpp"

namespace kiv::store::scoped_read {
namespace {

using catalog::CatalogKind;

core::Error access_denied() {
  return core::Error::from_workstream(core::WorkstreamError::of(core::WorkstreamErrorKind::AccessDenied));
}

sqlite::Connection& connection(ScopedRead& read) {
  return read.store.connection;
}

// A bound cursor continues only the scope that made it, compared byte for byte.
core::Status check_binding(const ScopedRead& read, uint32_t version, const std::string& binding) {
  // A wrong version and a wrong scope give the same denial, so the caller cannot tell which one
  // failed.
  if (version != kScopedCursorVersion || binding != read.scope_digest) return core::fail(access_denied());
  return {};
}

// The store's page with its own continuation moved into a cursor bound to the read's scope.
template <class Scoped, class Page>
Scoped bind_page(const ScopedRead& read, Page page) {
  // The continuation is taken out before the page is moved into the result. The reset matters: a
  // moved-from optional still counts as holding a value, so without it the page would appear to
  // carry an unbound cursor as well.
  Scoped out;
  if (page.next_cursor) {
    out.next_cursor.emplace();
    out.next_cursor->scope_binding = read.scope_digest;
    out.next_cursor->cursor = std::move(*page.next_cursor);
    page.next_cursor.reset();
  }
  out.page = std::move(page);
  return out;
}

// Indexed by CatalogKind; the words are the only text a caller's choice puts into SQL.
constexpr std::array<std::string_view, 9> kCatalogVisibility = {
    "goals", "plans", "rules", "work_items", "decisions", "sources", "edges", "artifacts", "evidence"};

// The SQL of the work item filter's test, built once from fixed words.
const std::string& work_events_visible_sql() {
  // The clause text is the same on every call, so it is joined once; the project and work item are
  // bound as values.
  static const std::string sql =
      "SELECT EXISTS(SELECT 1 FROM events e WHERE e.project_id=?1 AND e.work_item_id=?2 AND " +
      visibility_clause("events", "e.id") + ")";
  return sql;
}

}  // namespace

core::Result<std::string> find_visible_object(ScopedRead& read, std::string_view table,
                                              const std::string& key) {
  // Only the fixed plural kinds name a table; anything else is outside every scope.
  static constexpr std::string_view kKinds[] = {
      "goals",   "plans",    "rules",  "work_items", "decisions", "evidence",   "edges",
      "sources", "sessions", "events", "artifacts",  "branches",  "checkpoints"};
  // The table name is formatted into the SQL text, where it cannot be bound as a parameter, so it
  // must match this list before the statement is built.
  if (std::find(std::begin(kKinds), std::end(kKinds), table) == std::end(kKinds))
    return core::fail(core::Error::from_workstream(core::WorkstreamErrorKind::AccessDenied));
  // Two rows are enough to prove ambiguity, hence LIMIT 2. One row may match by id and another by
  // external key; that gives two ids and an error instead of an arbitrary choice. Visibility is
  // tested inside the query, so a hidden row with the same key neither causes ambiguity nor shows
  // up through it.
  const std::string sql = fmt::format(
      "SELECT e.id FROM {0} e WHERE e.project_id=?1 AND (e.id=?2 OR e.external_key=?2) AND {1} LIMIT 2",
      table, visibility_clause(table, "e.id"));
  KIV_TRY_ASSIGN(sqlite::Statement rows, connection(read).query(sql, read.project_id, key));
  std::vector<std::string> ids;
  for (;;) {
    KIV_TRY_ASSIGN(bool row, rows.step());
    if (!row) break;
    KIV_TRY_ASSIGN(std::string id, rows.get<std::string>(0));
    ids.push_back(std::move(id));
  }
  if (ids.empty()) return core::fail(core::Error::from_workstream(core::WorkstreamErrorKind::AccessDenied));
  if (ids.size() > 1) return core::fail(core::Error::invalid_input("ambiguous visible object reference"));
  return std::move(ids.front());
}

// The array's order must follow the CatalogKind enumerators. A new enumerator needs its entry
// there, or the index would run past the end.
std::string_view catalog_visibility_kind(CatalogKind kind) {
  return kCatalogVisibility[static_cast<size_t>(kind)];
}

core::Result<sessions::CheckpointRecord> visible_checkpoint(ScopedRead& read,
                                                            const std::string& checkpoint_id) {
  // The check returns its error first, so the loader runs only for an admitted id and its own
  // not-found error cannot expose a hidden one. The event and artifact reads below keep the same
  // order.
  KIV_TRY(is_visible(connection(read), "checkpoints", checkpoint_id));
  return sessions::get_checkpoint(connection(read), read.project_id, checkpoint_id);
}

core::Result<events::EventRecord> visible_event(ScopedRead& read, const std::string& event_id) {
  KIV_TRY(is_visible(connection(read), "events", event_id));
  return events::get_event(connection(read), read.project_id, event_id);
}

core::Result<artifacts::ArtifactRecord> visible_artifact(ScopedRead& read, const std::string& artifact_id) {
  KIV_TRY(is_visible(connection(read), "artifacts", artifact_id));
  return artifacts::get_artifact(connection(read), read.project_id, artifact_id);
}

// The reference may be an external key, so it is resolved to an id first. That lookup already
// filters by visibility, which is why no separate is_visible call follows.
core::Result<evidence::VisibleEvidence> visible_evidence(ScopedRead& read, const std::string& reference) {
  KIV_TRY_ASSIGN(const std::string id, find_visible_object(read, "evidence", reference));
  return evidence::latest_visible_evidence(connection(read), read.project_id, id);
}

core::Result<ScopedCatalogPage> checked_object_catalog(ScopedRead& read, CatalogKind kind,
                                                       catalog::CatalogScope scope,
                                                       const std::optional<ScopedCatalogCursor>& cursor,
                                                       uint64_t limit) {
  if (kind == CatalogKind::Source)
    return core::fail(core::Error::unsupported_op("whole-source catalogs require project-level access"));
  std::optional<catalog::CatalogCursor> inner;
  // The inner cursor is set only after both checks pass, so the store never receives a position
  // from another scope or one resting on a hidden object. Without a cursor it stays empty.
  if (cursor) {
    KIV_TRY(check_binding(read, cursor->version, cursor->scope_binding));
    KIV_TRY(is_visible(connection(read), catalog_visibility_kind(kind), cursor->cursor.after_id));
    inner = cursor->cursor;
  }
  KIV_TRY_ASSIGN(catalog::CatalogPage page,
                 catalog::object_catalog_counts(read.store, read.project_id, read.project_revision, kind,
                                                scope, inner, limit, true));
  return bind_page<ScopedCatalogPage>(read, std::move(page));
}

core::Result<ScopedEventPage> list_visible_events(ScopedRead& read, catalog::EventPageQuery query,
                                                  const std::optional<ScopedEventCursor>& cursor) {
  // Refused even when a bound cursor is passed too. Further down, the query's cursor is set only
  // from the bound one, once that has been checked.
  if (query.cursor)
    return core::fail(core::Error::invalid_input("scoped reads require a scope-bound event cursor"));
  sqlite::Connection& c = connection(read);
  if (query.work_item_id) {
    // A work item that left the scope still filters while one of its events stays visible.
    KIV_TRY_ASSIGN(const bool has_visible_events,
                   c.query_value<bool>(work_events_visible_sql(), read.project_id, *query.work_item_id));
    // If work moved from A to B, A still sees the events from before the move and may filter by
    // that item, although it no longer owns it. With no visible events, ownership decides: owned
    // work passes and can give an empty page, while other work is denied.
    if (!has_visible_events) KIV_TRY(is_visible(c, "work_items", *query.work_item_id));
  }
  if (query.session_id) KIV_TRY(is_visible(c, "sessions", *query.session_id));
  // The workstream fill adds no "sources" rows, so outside legacy projects this filter is denied.
  if (query.source_id) KIV_TRY(is_visible(c, "sources", *query.source_id));
  // Only this mode has its branch id checked; the other modes go on without a lookup.
  if (query.branch.mode == catalog::BranchFilter::Mode::Branch)
    KIV_TRY(is_visible(c, "branches", query.branch.branch_id));
  if (cursor) {
    KIV_TRY(check_binding(read, cursor->version, cursor->scope_binding));
    KIV_TRY(is_visible(c, "events", cursor->cursor.event_id));
    query.cursor = cursor->cursor;
  }
  KIV_TRY_ASSIGN(catalog::EventPage page, catalog::list_events_page(c, read.project_id, query, false, true));
  return bind_page<ScopedEventPage>(read, std::move(page));
}

core::Result<std::vector<sessions::SessionRecord>> list_visible_sessions_of_work(
    ScopedRead& read, const std::optional<std::string>& work_item_id) {
  // A NULL second parameter switches the work item filter off, so one statement serves both calls.
  // The work item itself is not checked: a hidden or unknown id yields whatever visible sessions
  // carry it, possibly none, and no denial.
  static const std::string sql =
      "SELECT s.id FROM sessions s WHERE s.project_id=?1 AND (?2 IS NULL OR s.work_item_id=?2) AND " +
      visibility_clause("sessions", "s.id") + " ORDER BY s.id";
  // The ids are collected first and the block closes the statement before get_session runs on the
  // same connection.
  std::vector<std::string> ids;
  {
    KIV_TRY_ASSIGN(sqlite::Statement rows, connection(read).query(sql, read.project_id, work_item_id));
    for (;;) {
      KIV_TRY_ASSIGN(const bool row, rows.step());
      if (!row) break;
      KIV_TRY_ASSIGN(std::string id, rows.get<std::string>(0));
      ids.push_back(std::move(id));
    }
  }
  std::vector<sessions::SessionRecord> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    // One session that fails to load fails the whole list.
    KIV_TRY_ASSIGN(sessions::SessionRecord session,
                   sessions::get_session(connection(read), read.project_id, id));
    out.push_back(std::move(session));
  }
  return out;
}

}  // namespace kiv::store::scoped_read

namespace kiv::core::codec {
using store::scoped_read::ScopedCatalogCursor;
using store::scoped_read::ScopedEventCursor;

// Both refuse a key they do not name, whatever the inner cursor passes over.
KIV_RECORD_LAYOUT(ScopedCatalogCursor, .name = "ScopedCursor",
                  .fields = {field<&R::version>(), field<&R::scope_binding>(), field<&R::cursor>()});
// Shares its record name and outer keys with the catalog cursor. The type being read decides how
// the inner cursor is parsed.
KIV_RECORD_LAYOUT(ScopedEventCursor, .name = "ScopedCursor",
                  .fields = {field<&R::version>(), field<&R::scope_binding>(), field<&R::cursor>()});

}  // namespace kiv::core::codec
