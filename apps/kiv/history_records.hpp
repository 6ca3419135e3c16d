// The paging records the read commands print and read back: the event
// cursor (an object or a four-element array; other keys are passed over), the
// catalog cursor (six members, nothing else), the catalog's kind and scope
// names, and the echoed query of an event history page.
#pragma once

#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/catalog/paging_cursors.hpp"

namespace kiv::cli {

// The cursor as a JSON value (keys sorted) and as the compact text of the
// text form (members in declared order).
core::Json event_cursor_json(const store::events::EventCursor& cursor);
std::string event_cursor_text(const store::events::EventCursor& cursor);

// The reader's failure (Json) when the text is not an event cursor.
core::Result<store::events::EventCursor> read_event_cursor(std::string_view text);

core::Json catalog_cursor_json(const store::catalog::CatalogCursor& cursor);

// InvalidInput "invalid catalog cursor JSON" when the text is not exactly a catalog cursor.
core::Result<store::catalog::CatalogCursor> read_catalog_cursor(std::string_view text);

// The echoed query of an event history page.
core::Json history_query_json(const store::events::EventPageQuery& query);

}  // namespace kiv::cli
