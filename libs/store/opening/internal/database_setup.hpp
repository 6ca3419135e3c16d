// Small helpers that open and set up SQLite databases for the store.
#pragma once

#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::opening::internal {

// A new private ":memory:" database (READWRITE|CREATE|URI|NOMUTEX), with no
// settings applied. Used for read snapshots and blank in-memory stores.
core::Result<sqlite::Connection> open_memory_connection();

// Copies every page of `from`'s main database into `to`'s main database in one
// backup step, inside one read transaction on `from`. A step that could not
// finish at once (busy, locked) fails with `busy`; other failures are Storage.
core::Status backup_main(sqlite3* from, sqlite3* to, const core::Error& busy);

// The same copy made a bounded number of pages a step, for a destination on
// disk: the pages pass through the two page caches, never all at once. The
// source must hold its read transaction (or be unchanging), so that every step
// reads the same committed state; a step kept busy for long fails with `busy`.
core::Status backup_main_in_steps(sqlite3* from, sqlite3* to, const core::Error& busy);

// A file URI of `path`: every byte but the unreserved ones and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// SQLite's own text for a file that is not a database.
inline constexpr std::string_view kNotADatabaseMessage = "file is not a database";
// The start of the refusal of a write opening of a store it may only read.
inline constexpr std::string_view kReadOnlyDatabaseMessage = "KIV database is read-only";

// Storage "KIV database is read-only (<why>): <path>; ..." for a store that
// this process can only read.
core::Error read_only_database(const std::filesystem::path& database, std::string_view why);

// Checks, without opening it (a FIFO would block SQLite's open), that `database`
// names an existing regular file with no other name, and then its companions
// as require_regular_companions does. Missing or unreachable, or a directory:
// NotFound "KIV database: <path>"; another kind of file: Storage
// kNotADatabaseMessage; a file with more than one hard link: Storage naming
// the path, or, while a restore runs or is pending (which keeps the store by a
// second name just before it replaces it), that restore's refusal; other
// failures Io.
core::Status require_database_file(const std::filesystem::path& database);

// Checks, without opening them, that the files SQLite opens beside the store
// ("-journal", "-wal", "-shm") are regular files where they exist: SQLite
// opens a journal it finds to see whether it is hot, and a FIFO there would
// block that open for ever. Anything else there (a link included) is Storage
// naming the file.
core::Status require_regular_companions(const std::filesystem::path& database);

// Refuses, at open rather than at the first write, a store file that carries
// no write permission at all (as a read-only attribute would: it holds for
// the superuser too), that this process may not write, or that lies on a
// read-only file system: Storage naming the path and why it is read-only.
core::Status require_writable_database(const std::filesystem::path& database);

// Opens the store file read-only (READONLY|NOMUTEX, plus URI on the path
// below). On a file system mounted read-only a store with no log content
// beside it is opened immutable: SQLite could not make there the shared index
// that a reader of a write-ahead log needs, and nothing can change the file
// through that mount. A store with log content is opened as usual. Where
// the first read cannot make the log's shared index for want of free space,
// the store is opened again with that index read-only (made empty when
// missing), as SQLite reads a log it may not index: a read needs no space.
core::Result<sqlite::Connection> open_file_read_only(const std::filesystem::path& database);

// Whether the store's folder lies on a file system mounted read-only.
bool on_read_only_mount(const std::filesystem::path& database);

// The version text of the SQLite library in use.
core::Result<std::string> sqlite_version(sqlite::Connection& connection);

}  // namespace kiv::store::opening::internal
