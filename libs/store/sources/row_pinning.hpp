// Giving the rows that follow their source (records/row_provenance.hpp) the
// revision and fingerprint their source has now, so that they keep them when
// the source's revision moves without a projection, or when they leave the
// projection: what a row says of its source never changes but by a
// projection that declares it.
#pragma once

#include <cstdint>

#include "core/errors.hpp"
#include "store/records/source_record.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::sources {

// Every row of `source` (goals, plans, rules, work items, decisions, evidence
// and edges, active or not) that follows it is given `source`'s revision and
// fingerprint, in its payload, its `source_ref_json` and its `source_revision`
// column. Inside the caller's write transaction, before the change that moves
// the source's revision.
core::Status pin_source_rows(sqlite::Connection& connection, const records::Source& source);

// The same for one row of a projected kind's table (`table`, by rowid) and
// for one edge, as a projection deactivates it.
core::Status pin_row(sqlite::Connection& connection, std::string_view table, int64_t rowid,
                     const records::Source& source);
core::Status pin_edge(sqlite::Connection& connection, int64_t rowid, const records::Source& source);

}  // namespace kiv::store::sources
