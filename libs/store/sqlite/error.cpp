#include "store/sqlite/error.hpp"

#include <sqlite3.h>

namespace kiv::store::sqlite {

core::Error sqlite_error(sqlite3* db, int rc) {
  const char* text = nullptr;
  if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) text = sqlite3_errmsg(db);
  if (text == nullptr) text = sqlite3_errstr(rc);
  return core::Error::storage(text != nullptr ? text : "unknown SQLite failure");
}

core::Error sqlite_error(std::string description) {
  return core::Error::storage(std::move(description));
}

}  // namespace kiv::store::sqlite
