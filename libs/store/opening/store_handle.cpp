#include "store/opening/store_handle.hpp"

#include <sqlite3.h>

#include "store/sqlite/error.hpp"

namespace kiv::store::opening {

core::Status apply_connection_pragmas(sqlite::Connection& connection) {
  int rc = sqlite3_busy_timeout(connection.raw(), kBusyTimeoutMs);
  if (rc != SQLITE_OK) return core::fail(sqlite::sqlite_error(connection.raw(), rc));
  KIV_TRY(connection.exec("PRAGMA foreign_keys=1"));
  KIV_TRY(connection.exec("PRAGMA recursive_triggers=1"));
  // A write that reported success must survive power loss: with the log each
  // commit is flushed, not only each checkpoint.
  KIV_TRY(connection.exec("PRAGMA synchronous=FULL"));
  return {};
}

}  // namespace kiv::store::opening
