/*
 * Thin wrappers over SQLite that open, configure, copy and query databases, handing failures back
 * as core results.
 */
#include "store/database_setup.hpp"

#include <sqlite3.h>

#include "store/sqlite/error.hpp"

namespace kiv::store {

core::Result<Connection> open_memory_connection() {
  return Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                          SQLITE_OPEN_NOMUTEX);
}

core::Result<std::string> enable_wal(Connection& connection) {
  return connection.query_value<std::string>("PRAGMA journal_mode=WAL");
}

core::Status backup_main(sqlite3* from, sqlite3* to, const core::Error& busy) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  // A failed init leaves its error on the destination handle, so the code is read from `to`.
  if (backup == nullptr) return core::fail(sqlite_error(to, sqlite3_errcode(to)));
  const int rc = sqlite3_backup_step(backup, -1);
  // Finish frees the backup handle, so it runs before any return; `rc` keeps the step's own
  // result.
  sqlite3_backup_finish(backup);
  if (rc == SQLITE_DONE) return {};
  // The mask reduces extended codes to their primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 5,
  // SQLITE_BUSY.
  if (rc == SQLITE_OK || (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) return core::fail(busy);
  return core::fail(core::Error::storage(sqlite3_errstr(rc)));
}

core::Result<std::string> sqlite_version(Connection& connection) {
  return connection.query_value<std::string>("SELECT sqlite_version()");
}

}  // namespace kiv::store
