// Indexes over the event log made on first use beside the shipped schema, so
// that lookups by wait, session binding or projected source do not grow with
// the log. The schema check tolerates them as extra objects.
#pragma once

#include <string_view>

#include "core/errors.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::schema {

// The name of the projection-warnings index.
inline constexpr std::string_view kProjectionWarningsIndex = "source_projection_warnings";

// The partial indexes that find a wait's events by its id, and a session's
// waits along its resume lineage, without reading the rest of the log; made
// on first use, they need a writable connection. The schema check tolerates
// them as extra objects.
core::Status ensure_wait_indexes(sqlite::Connection& connection);
bool is_wait_index(std::string_view name);

// Partial indexes over the binding events, made on first use beside the
// shipped schema so that lookups by binding do not grow with the event log;
// needs a writable connection.
core::Status ensure_session_binding_indexes(sqlite::Connection& connection);

// One of those indexes: the schema check does not count them as a change.
bool is_session_binding_index(std::string_view name);

// Creates the projection-warnings index unless something of its name exists.
// It is made on first use by the writer of projections, inside that writer's
// transaction, so stores that never project pay nothing and a read never writes.
core::Status ensure_projection_warnings_index(sqlite::Connection& connection);
// Whether a schema object of this name is that index (not part of the shipped schema).
bool is_projection_warnings_index(std::string_view name);

}  // namespace kiv::store::schema
