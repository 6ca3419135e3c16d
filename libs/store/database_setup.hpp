// Small helpers that open and set up SQLite databases for the store.
#pragma once

#include <string>

#include "core/errors.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store {

// A new private ":memory:" database (READWRITE|CREATE|URI|NOMUTEX), with no
// settings applied. Used for read snapshots and blank in-memory stores.
core::Result<Connection> open_memory_connection();

// Switches the journal to write-ahead logging and returns the journal mode
// SQLite reports afterwards ("wal" on success; ":memory:" databases say "memory").
core::Result<std::string> enable_wal(Connection& connection);

// Copies every page of `from`'s main database into `to`'s main database in one
// backup step, inside one read transaction on `from`. A step that could not
// finish at once (busy, locked) fails with `busy`; other failures are Storage.
core::Status backup_main(sqlite3* from, sqlite3* to, const core::Error& busy);

// The version text of the SQLite library in use.
core::Result<std::string> sqlite_version(Connection& connection);

}  // namespace kiv::store
