#include "store/schema/connection_settings.hpp"

#include <sqlite3.h>

#include "store/sqlite/error.hpp"

namespace kiv::store::schema {

core::Status apply_connection_pragmas(sqlite::Connection& connection) {
  int rc = sqlite3_busy_timeout(connection.raw(), kBusyTimeoutMs);
  if (rc != SQLITE_OK) return core::fail(sqlite::sqlite_error(connection.raw(), rc));
  KIV_TRY(connection.exec("PRAGMA foreign_keys=1"));
  KIV_TRY(connection.exec("PRAGMA recursive_triggers=1"));
  // A write that reported success must survive power loss: with the log each
  // commit is flushed, not only each checkpoint.
  KIV_TRY(connection.exec("PRAGMA synchronous=FULL"));
  // Sorts, temporary tables and statement journals stay in memory: SQLite's
  // own files would otherwise go to the system's temporary folder, outside
  // the project.
  KIV_TRY(connection.exec("PRAGMA temp_store=MEMORY"));
  return {};
}

core::Result<std::string> enable_wal(sqlite::Connection& connection) {
  return connection.query_value<std::string>("PRAGMA journal_mode=WAL");
}

}  // namespace kiv::store::schema
