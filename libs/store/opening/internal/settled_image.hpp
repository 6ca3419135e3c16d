// The fast copy of a store into memory: when the store's whole committed
// state sits in its database file, the file is read in one go into one
// buffer that SQLite then serves as an in-memory database.
#pragma once

#include <optional>

#include "store/sqlite/connection.hpp"

namespace kiv::store::opening::internal {

// Copies `live`'s main database into a new private in-memory connection
// (no settings applied) with a single read of the database file, under one
// read transaction of `live`. Only a write-ahead-log store whose log has
// been wholly checkpointed into the file qualifies: while the transaction
// holds, no checkpoint may change the pages the file then holds, so the
// read is exactly the state the transaction sees.
//
// Returns none, with `live` left as it was found, whenever that cannot be
// shown (another journal mode, log frames not yet in the file, a
// transaction already open on `live`, an unexpected file); the caller then
// copies page by page.
std::optional<sqlite::Connection> copy_settled_image(sqlite::Connection& live);

// Whether the write-ahead-log index of `live`'s main database reports every
// log frame checkpointed into the database file; false when it cannot be
// read. Meaningful only inside a read transaction of `live`.
bool log_wholly_checkpointed(sqlite::Connection& live);

}  // namespace kiv::store::opening::internal
