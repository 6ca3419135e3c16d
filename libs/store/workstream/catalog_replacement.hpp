// What a source projection does to the project's workstream catalog.
//
// A source without a workstream declaration leaves a legacy catalog as it is,
// but may not drop the declaration of the ledger that made the catalog
// source-managed, and may not bring in work that no workstream owns. Taking
// over a declaration (switching the catalog to source mode) is not built
// yet: a source that declares workstreams is refused rather than projected
// without its catalog.
#pragma once

#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::workstream {

// Inside the projection's write transaction. `declaration` is the source's
// encoded workstream projection, when it has one.
core::Status replace_workstream_catalog(sqlite::Connection& connection, const std::string& project_id,
                                        const std::string& source_id,
                                        const std::optional<core::Json>& declaration);

}  // namespace kiv::store::workstream
