// The legacy workstream catalog: the single workstream "main" that owns all
// work of a project whose work is not divided by a workstream ledger.
//
// Its id is derived from the project id alone (the first 16 bytes of
// SHA-256("kiv:legacy-workstream:v1:" + project id), read as a ULID), so the
// same project gets the same legacy workstream on every machine and after
// every rebuild without anything being stored first.
#pragma once

#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/workstream/workstream_records.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::schema {

// The legacy workstream id of a project, as 26-character ULID text.
std::string legacy_workstream_id(std::string_view project_id);

// Version 1, the project id, legacy_default = the one workstream "main"/"Main",
// active, authority version 1, no goal keys or acceptance contracts.
core::Result<core::workstream::WorkstreamCatalog> build_legacy_catalog(std::string_view project_id);

// Inside the caller's transaction: unless the project's catalog is in source
// mode, creates the legacy catalog row and its workstream when missing, then
// gives every work item of the project that has no owner to that workstream.
core::Status create_legacy_catalog(sqlite::Connection& connection, std::string_view project_id);

// create_legacy_catalog within a projection of the source `source_id`: only
// that source's work items are given an owner. Every other work item got its
// owner in the transaction that wrote it (each projection ends here, and the
// migration that introduced ownership gave it to all work), so a projection
// of a source without work costs no pass over the project's work items.
core::Status create_legacy_catalog_for_source(sqlite::Connection& connection, std::string_view project_id,
                                              std::string_view source_id);

// create_legacy_catalog for every project, in id order; stops at the first failure.
core::Status ensure_legacy_catalogs(sqlite::Connection& connection);

}  // namespace kiv::store::schema
