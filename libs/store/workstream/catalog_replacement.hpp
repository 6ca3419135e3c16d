// What a source projection does to the project's workstream catalog.
//
// A source without a workstream declaration leaves the catalog as it is, but
// may not drop the declaration of the ledger that made the catalog
// source-managed, and may not bring in work that no workstream owns. The
// project's primary workstream ledger replaces the catalog with its
// declaration: workstream identities are retained (archived, never deleted),
// and work that already has a runtime history changes owner only through an
// explicit, reviewed move. Nothing is written until every check has passed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/records/source_record.hpp"
#include "store/sqlite/connection.hpp"
#include "store/workstream/workstream.hpp"

namespace kiv::store::workstream {

using core::workstream::WorkstreamMove;
using core::workstream::WorkstreamOwnership;
using core::workstream::WorkstreamProjection;

// Inside the projection's write transaction, before the source's revision is
// raised. `fingerprint` is the fingerprint the projection gives the source.
core::Status replace_workstream_catalog(sqlite::Connection& connection, const records::Source& source,
                                        const std::string& fingerprint,
                                        const std::optional<WorkstreamProjection>& projection,
                                        const std::vector<WorkstreamMove>& moves);

// The same with the declaration as the projection summary carries it (Json when it is no projection).
core::Status replace_workstream_catalog(sqlite::Connection& connection, const records::Source& source,
                                        const std::string& fingerprint,
                                        const std::optional<core::Json>& declaration);

}  // namespace kiv::store::workstream
