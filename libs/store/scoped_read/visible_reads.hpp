// The single-object reads and the pages of a workstream-scoped read: each
// admits an object only once the read's visibility admits it, so an object
// outside the scope and a missing one fail alike (WorkstreamAccessDenied).
// A page's continuation is handed out bound to the scope that made it, and
// taken back only by a read of the same scope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "store/artifacts/artifact_registry.hpp"
#include "store/catalog/event_page.hpp"
#include "store/catalog/object_catalog.hpp"
#include "store/events/events.hpp"
#include "store/evidence/evidence_records.hpp"
#include "store/scoped_read/scoped_read.hpp"
#include "store/sessions/checkpoint_record.hpp"
#include "store/sessions/session_record.hpp"

namespace kiv::store::scoped_read {

inline constexpr uint32_t kScopedCursorVersion = 1;

// A catalog position bound to the scope binding of the read that made it.
struct ScopedCatalogCursor {
  uint32_t version = kScopedCursorVersion;
  std::string scope_binding;
  catalog::CatalogCursor cursor;
  bool operator==(const ScopedCatalogCursor&) const = default;
};

// An event position bound the same way.
struct ScopedEventCursor {
  uint32_t version = kScopedCursorVersion;
  std::string scope_binding;
  catalog::EventCursor cursor;
  bool operator==(const ScopedEventCursor&) const = default;
};

// The store's page with its own cursor taken out; the bound one replaces it.
struct ScopedCatalogPage {
  catalog::CatalogPage page;
  std::optional<ScopedCatalogCursor> next_cursor;
};

struct ScopedEventPage {
  catalog::EventPage page;
  std::optional<ScopedEventCursor> next_cursor;
};

// The id of the one visible row of `table` whose id or external key is `key`;
// InvalidInput "ambiguous visible object reference" when two rows match.
core::Result<std::string> find_visible_object(ScopedRead& read, std::string_view table,
                                              const std::string& key);

// The visibility kind ("goals", "work_items", "edges", ...) of a catalog kind.
std::string_view catalog_visibility_kind(catalog::CatalogKind kind);

core::Result<sessions::CheckpointRecord> visible_checkpoint(ScopedRead& read,
                                                            const std::string& checkpoint_id);
core::Result<events::EventRecord> visible_event(ScopedRead& read, const std::string& event_id);
core::Result<artifacts::ArtifactRecord> visible_artifact(ScopedRead& read, const std::string& artifact_id);

// Evidence by id or external key among the visible rows, then its latest
// visible state; InvalidInput "ambiguous visible object reference" for two rows.
core::Result<evidence::VisibleEvidence> visible_evidence(ScopedRead& read, const std::string& reference);

// One page of visible objects. A whole-source listing is refused before the
// cursor is looked at; a cursor of another version or scope, or whose
// position is not visible, is WorkstreamAccessDenied; the store then checks
// the inner cursor (its project, kind, scope and revision) and the limit.
core::Result<ScopedCatalogPage> checked_object_catalog(ScopedRead& read, catalog::CatalogKind kind,
                                                       catalog::CatalogScope scope,
                                                       const std::optional<ScopedCatalogCursor>& cursor,
                                                       uint64_t limit);

// One page of visible events. The query's filters must name visible objects;
// continuation comes only through a bound cursor (InvalidInput "scoped reads
// require a scope-bound event cursor" for a cursor in the query itself).
core::Result<ScopedEventPage> list_visible_events(ScopedRead& read, catalog::EventPageQuery query,
                                                  const std::optional<ScopedEventCursor>& cursor);

// The visible sessions, of one work item (by id) when given, in id order.
core::Result<std::vector<sessions::SessionRecord>> list_visible_sessions_of_work(
    ScopedRead& read, const std::optional<std::string>& work_item_id);

}  // namespace kiv::store::scoped_read

namespace kiv::core::codec {
KIV_RECORD(store::scoped_read::ScopedCatalogCursor);
KIV_RECORD(store::scoped_read::ScopedEventCursor);
}  // namespace kiv::core::codec
