// Binding every existing session to its workstream scope when a store is
// upgraded to schema version 6 (the session_workstreams table is new there).
#pragma once

#include "core/errors.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::schema {

// Inside the migration transaction. Refuses with ClaimConflict when some work
// item holds more than one active, unreleased, unexpired claim; otherwise
// writes one session_workstreams row per session, in (project, id) order:
// a work-bound session gets its work's owning workstream and the ownership
// revision; an unbound one the catalog's only workstream, or none when the
// catalog has none or several.
core::Status backfill_session_workstreams(sqlite::Connection& connection);

}  // namespace kiv::store::schema
