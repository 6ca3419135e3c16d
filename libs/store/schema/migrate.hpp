// Creating and upgrading a project store to the current schema.
#pragma once

#include "core/errors.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::schema {

// Takes an open connection to an empty or KIV-owned database and brings it to
// the current schema version in one immediate transaction: the missing migrations, the
// legacy workstream catalogs (5), the session scope back-fill (6), the header
// values, verification and a foreign-key check, all committed together. A store
// already current is only verified. With `wal` the journal is switched to WAL
// first (a property of the file that stays set even if a later step fails).
// Returns the migrated connection; on failure the connection is closed and the
// database is left at its previous version.
core::Result<sqlite::Connection> migrate(sqlite::Connection connection, bool wal);

}  // namespace kiv::store::schema
