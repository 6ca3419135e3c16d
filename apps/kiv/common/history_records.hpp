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

namespace kiv::cli::inline common {

// InvalidInput "invalid catalog cursor JSON" when the text is not exactly a catalog cursor.
core::Result<store::catalog::CatalogCursor> read_catalog_cursor(std::string_view text);

// The echoed query of an event history page.
core::Json history_query_json(const store::catalog::EventPageQuery& query);

// clang-format off
}  // namespace kiv::cli::common
// clang-format on
