// The one conversion of a SQLite failure into the core error.
//
// SQLite's own message travels unchanged (a constraint's text, a trigger's
// RAISE message, "database is locked"); failures that the database layer finds
// itself (no row, wrong column type, wrong parameter count) get a short
// description. Nothing else is added: no statement text, no code.
#pragma once

#include <string>

#include "core/errors.hpp"

struct sqlite3;

namespace kiv::store::sqlite {

// Storage error for a failing SQLite call on `db` that returned `rc`. With a
// null `db` (a failed open that gave no handle) the text of `rc` is used.
// Bytes of the text that are not UTF-8 are replaced; a write refused by a
// held read says so.
core::Error sqlite_error(sqlite3* db, int rc);

// Storage error for a failure the database layer found itself.
core::Error sqlite_error(std::string description);

}  // namespace kiv::store::sqlite
