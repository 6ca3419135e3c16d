#include "store/schema/connection_settings.hpp"

#include <fmt/format.h>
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

core::Status keep_wal_mode(sqlite::Connection& connection) {
  KIV_TRY_ASSIGN(const std::string before, connection.query_value<std::string>("PRAGMA journal_mode"));
  if (before == "wal") return {};
  // Switched from no journal at all: the switch rewrites only the first
  // page's header (one sector), so a kill or a power loss leaves the store in
  // one mode or the other, and never a rollback journal that every reader
  // would have to refuse until a writer came.
  core::Result<std::string> switched = connection.query_value<std::string>("PRAGMA journal_mode=OFF");
  if (switched) switched = enable_wal(connection);
  if (switched && *switched == "wal") return {};
  // No write may go through this connection without its journal.
  (void)connection.query_value<std::string>(fmt::format("PRAGMA journal_mode={}", before));
  if (!switched) return core::fail(switched.error());
  return core::fail(core::Error::storage(fmt::format("WAL could not be enabled: {}", *switched)));
}

}  // namespace kiv::store::schema
