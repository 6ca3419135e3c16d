// The settings every connection of a store receives, and its journal mode.
#pragma once

#include <string>

#include "core/errors.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::schema {

// The settings every connection of a store receives, in this order: busy
// timeout 5000 ms, foreign_keys on, recursive_triggers on, synchronous FULL,
// temporary storage in memory. Set, not read back.
core::Status apply_connection_pragmas(sqlite::Connection& connection);

inline constexpr int kBusyTimeoutMs = 5000;

// Switches the journal to write-ahead logging and returns the journal mode
// SQLite reports afterwards ("wal" on success; ":memory:" databases say "memory").
core::Result<std::string> enable_wal(sqlite::Connection& connection);

// The log mode is part of a store's layout: a store found in another mode
// (as a restored backup's copy is) is switched to write-ahead logging; one
// already in it is not written. Storage "WAL could not be enabled: <mode>"
// when SQLite keeps another mode.
core::Status keep_wal_mode(sqlite::Connection& connection);

}  // namespace kiv::store::schema
