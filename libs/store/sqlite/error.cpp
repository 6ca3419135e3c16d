#include "store/sqlite/error.hpp"

#include <sqlite3.h>

#include <string>
#include <utility>

#include "core/secrets/classifier.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"

namespace kiv::store::sqlite {

core::Error sqlite_error(sqlite3* db, int rc) {
  // The store's only authorizer is the one of a held read, which refuses writes.
  if ((rc & 0xFF) == SQLITE_AUTH) return core::Error::storage("a read snapshot cannot write the store");
  const char* text = nullptr;
  if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) text = sqlite3_errmsg(db);
  if (text == nullptr) text = sqlite3_errstr(rc);
  // A damaged store can put its own bytes into SQLite's message (a schema
  // object's name): an error report must stay valid text, and bytes that read
  // as a secret are cut from SQLite's words rather than withholding them all.
  std::string message = core::secrets::withhold_findings(
      core::text::lossy_utf8(text != nullptr ? text : "unknown SQLite failure"));
  if (message == core::secrets::kWithheldText) {
    const char* words = sqlite3_errstr(rc);
    if (words != nullptr) message = std::string(words) + " (" + message + ")";
  }
  return core::Error::storage(std::move(message));
}

core::Error sqlite_error(std::string description) {
  return core::Error::storage(std::move(description));
}

}  // namespace kiv::store::sqlite
