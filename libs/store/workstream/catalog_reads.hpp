// Reading a project's workstream catalog back from the store, and the check
// that a ledger-declared catalog still matches the ledger it came from.
#pragma once

#include <string>

#include "core/errors.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sqlite/connection.hpp"
#include "store/workstream/workstream.hpp"

namespace kiv::store::workstream {

// The catalog header and its active workstreams (in external-key order),
// validated by the core catalog rules. NotFound "workstream catalog" without
// a catalog row; Storage "invalid workstream default" for a stored default
// that is not a ULID; Json for a stored definition that does not parse.
core::Result<WorkstreamCatalog> load_workstream_catalog(sqlite::Connection& connection,
                                                        const std::string& project_id);

// A source-mode catalog must match its ledger's current, fresh projection,
// and every goal its active workstreams name must be projected by a fresh
// source: SourceStale otherwise. A legacy catalog always passes.
core::Status check_workstream_authority(sqlite::Connection& connection, const std::string& project_id);

// The authority check and the catalog, read in one transaction of their own.
core::Result<WorkstreamCatalog> read_workstream_catalog(opening::StoreHandle& store,
                                                        const std::string& project_id);

// Whether the catalog is declared by a ledger; a stale or invalid catalog is an error, not an answer.
core::Result<bool> catalog_is_source_mode(opening::StoreHandle& store, const std::string& project_id);

}  // namespace kiv::store::workstream
