#include "store/database_setup.hpp"

#include <sqlite3.h>

namespace kiv::store {

core::Result<Connection> open_memory_connection() {
  return Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                          SQLITE_OPEN_NOMUTEX);
}

core::Result<std::string> enable_wal(Connection& connection) {
  return connection.query_value<std::string>("PRAGMA journal_mode=WAL");
}

core::Result<std::string> sqlite_version(Connection& connection) {
  return connection.query_value<std::string>("SELECT sqlite_version()");
}

}  // namespace kiv::store
