#include "store/opening/store_open.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/cross_check.hpp"
#include "core/hash.hpp"
#include "platform/files.hpp"
#include "platform/memory.hpp"
#include "platform/system_error.hpp"
#include "store/opening/internal/database_setup.hpp"
#include "store/opening/internal/kept_read_pool.hpp"
#include "store/opening/internal/preview_snapshot.hpp"
#include "store/opening/internal/settled_image.hpp"
#include "store/opening/runtime_guard.hpp"
#include "store/schema/connection_settings.hpp"
#include "store/schema/migrate.hpp"
#include "store/schema/migrations.hpp"
#include "store/schema/verification.hpp"
#include "store/sqlite/error.hpp"

namespace kiv::store::opening {
namespace {

// The refusals of a store that is not current, which an older one's upgrade step follows.
constexpr std::string_view kReadQueriesRefusal =
    "read queries require a current KIV database; use doctor to inspect it";
constexpr std::string_view kReadSnapshotRefusal =
    "read snapshot requires the current schema; inspect and upgrade explicitly";

constexpr int kFileFlagsCreate =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// An export target is the caller's path and nothing else: read as a URI, a
// relative "file:x" would write the store to "x" and leave the file created
// under the name asked for empty.
constexpr int kExportFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;

// SQLite quietly opens a file it may not write read-only; a write opening
// must not pretend to have succeeded.
core::Status refuse_read_only_fallback(sqlite::Connection& connection, const std::filesystem::path& database,
                                       bool write_mode) {
  if (write_mode && sqlite3_db_readonly(connection.raw(), "main") == 1) {
    return core::fail(internal::read_only_database(database, "SQLite could open it for reading only"));
  }
  return {};
}

// Opens `path` and flushes it; failures are Io with the system error alone.
core::Status flush_to_disk(const std::filesystem::path& path, int flags) {
  auto opened = platform::open_file(path, flags);
  if (!opened) return core::fail(platform::io_error({}, errno));
  if (::fsync(opened->get()) != 0) return core::fail(platform::io_error({}, errno));
  return {};
}

struct Identity {
  int64_t application_id = 0;
  int64_t user_version = 0;
};

core::Result<Identity> read_identity(sqlite::Connection& connection) {
  Identity id;
  KIV_TRY_ASSIGN(id.application_id, connection.query_value<int64_t>("PRAGMA application_id"));
  KIV_TRY_ASSIGN(id.user_version, connection.query_value<int64_t>("PRAGMA user_version"));
  return id;
}

// Whether the store is one of this program's at an older schema that it
// upgrades, intact as that schema's scripts made it.
bool intact_older(sqlite::Connection& connection, const Identity& identity) {
  return identity.application_id == schema::kApplicationId && schema::upgrades_from(identity.user_version) &&
         schema::verify_current_schema(connection, identity.user_version).has_value();
}

// How an opening that may not upgrade a store names an intact older one: its
// own refusal, then the doctor's words, which say which command upgrades it.
core::Status refuse_older_schema(sqlite::Connection& connection, const Identity& identity,
                                 std::string_view refusal) {
  if (intact_older(connection, identity))
    return core::fail(older_schema_error(identity.user_version, refusal));
  return {};
}

enum class ExistingOpening { Write, Read, ProjectRows };

// Opens a store file that already exists, under the shared lease, and
// refuses anything but a current, verified KIV store; for writing, an intact
// store of an older schema is first brought up to date (as a refreshing read
// would), so that a write is never the one command an upgrade refuses; for
// its project rows alone, such a store is read as it is.
// The store file is checked before the lease is taken, so that an opening
// that cannot succeed leaves no lease file behind.
core::Result<StoreHandle> open_existing(const std::filesystem::path& database, ExistingOpening opening) {
  const bool write_mode = opening == ExistingOpening::Write;
  KIV_TRY(internal::require_database_file(database));
  if (write_mode) KIV_TRY(internal::require_writable_database(database));
  KIV_TRY_ASSIGN(std::optional<RuntimeLease> lease, check_runtime_restore(database, write_mode));
  KIV_TRY(internal::require_database_file(database));

  // One thread at a time uses a handle, so the connection takes no lock of its own on every call.
  KIV_TRY_ASSIGN(
      sqlite::Connection connection,
      write_mode ? sqlite::Connection::open(database.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX)
                 : internal::open_file_read_only(database));
  KIV_TRY(refuse_read_only_fallback(connection, database, write_mode));
  KIV_TRY(schema::apply_connection_pragmas(connection));
  KIV_TRY_ASSIGN(Identity identity, read_identity(connection));
  if (write_mode && intact_older(connection, identity)) {
    KIV_TRY_ASSIGN(sqlite::Connection migrated, schema::migrate(std::move(connection), true));
    return StoreHandle(std::move(migrated), std::move(lease));
  }
  if (opening == ExistingOpening::ProjectRows && intact_older(connection, identity)) {
    // The first schemas had no project rows to read.
    KIV_TRY_ASSIGN(const int64_t tables,
                   connection.query_value<int64_t>(
                       "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='projects'"));
    if (tables == 1) return StoreHandle(std::move(connection), std::move(lease));
  }
  if (!write_mode) KIV_TRY(refuse_older_schema(connection, identity, kReadQueriesRefusal));
  if (identity.application_id != schema::kApplicationId || identity.user_version != schema::kSchemaVersion) {
    return core::fail(core::Error::storage(
        write_mode ? "writes require an existing current KIV database; inspect it before repair"
                   : std::string(kReadQueriesRefusal)));
  }
  KIV_TRY(schema::verify_current_schema(connection, schema::kSchemaVersion));
  // A store put back in another log mode (a restored backup's copy) would
  // make every long read block every writer: the first opening that may
  // write it puts it back in WAL mode.
  if (write_mode) KIV_TRY(schema::keep_wal_mode(connection));
  return StoreHandle(std::move(connection), std::move(lease));
}

// The refusals of a snapshot's identity, shared by the copies and the read in place.
core::Status check_snapshot_identity(const Identity& identity, bool upgrade) {
  if (identity.application_id != schema::kApplicationId || identity.user_version < 1 ||
      identity.user_version > schema::kSchemaVersion) {
    return core::fail(core::Error::storage("preview requires an owned, supported database"));
  }
  if (!upgrade && identity.user_version != schema::kSchemaVersion)
    return core::fail(core::Error::storage(std::string(kReadSnapshotRefusal)));
  return {};
}

// SQLite's name of the main database's file; empty for an in-memory database.
core::Result<std::string> main_database_name(sqlite::Connection& connection) {
  return connection.query_value<std::string>("SELECT file FROM pragma_database_list WHERE name='main'");
}

}  // namespace

core::Error older_schema_error(int64_t version, std::string_view refusal, std::string_view upgrade) {
  std::string text = fmt::format("database is intact at schema {}, older than this program's schema {}; {}",
                                 version, schema::kSchemaVersion, upgrade);
  if (!refusal.empty()) text = fmt::format("{}: {}", refusal, text);
  return core::Error::with_details(core::ErrorKind::Storage, std::move(text),
                                   OlderSchemaDetails{.version = version, .refusal = std::string(refusal)});
}

core::Error reword_older_schema_error(core::Error error, std::string_view upgrade) {
  const OlderSchemaDetails* older = error.details<OlderSchemaDetails>();
  if (older == nullptr) return error;
  return older_schema_error(older->version, older->refusal, upgrade);
}

core::Result<StoreHandle> open_for_write(const std::filesystem::path& database) {
  return open_existing(database, ExistingOpening::Write);
}

bool header_names_current_schema(const std::filesystem::path& database) {
  // Read through SQLite, never with a descriptor of this process's own: closing one would release every
  // record lock the process holds on the file, those of its open connections included, and another
  // client could then checkpoint and reset the log under them. SQLite keeps its descriptor of a file
  // that other connections of the process hold locks on open until they release them.
  auto peek = sqlite::Connection::open(database.native(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!peek) return false;
  // Neither pragma reads the schema; both read the header of one committed state, the log's newer
  // page 1 included.
  if (!peek->exec("BEGIN")) return false;
  auto version = peek->query_value<int64_t>("PRAGMA user_version");
  auto application = peek->query_value<int64_t>("PRAGMA application_id");
  return version && application && *version == schema::kSchemaVersion &&
         *application == schema::kApplicationId;
}

core::Status upgrade_older_store(const std::filesystem::path& database) {
  struct stat st {};
  if (::lstat(database.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const bool current = header_names_current_schema(database);
  if (current && !core::kCrossCheck) return {};
  {
    auto peek = internal::open_file_read_only(database);
    if (!peek) return {};
    auto identity = read_identity(*peek);
    const bool older = identity && intact_older(*peek, *identity);
    if (current && older)
      core::cross_check_failed(
          "the store's header read for its schema",
          fmt::format("it names schema {}, the store reads as an intact older one", schema::kSchemaVersion));
    if (!older) return {};
  }
  KIV_TRY(open_for_write(database));
  return {};
}

core::Result<StoreHandle> open_for_read(const std::filesystem::path& database) {
  return open_existing(database, ExistingOpening::Read);
}

core::Result<StoreHandle> open_for_project_rows(const std::filesystem::path& database) {
  return open_existing(database, ExistingOpening::ProjectRows);
}

bool is_older_schema_error(const core::Error& error) {
  return error.details<OlderSchemaDetails>() != nullptr;
}

core::Result<StoreHandle> open_for_migration(const std::filesystem::path& database) {
  // A store still to be created is made by SQLite; an existing path must be a writable store file.
  struct stat st {};
  const bool exists = ::lstat(database.c_str(), &st) == 0;
  KIV_TRY(exists ? internal::require_database_file(database)
                 : internal::require_regular_companions(database));
  if (exists) KIV_TRY(internal::require_writable_database(database));
  KIV_TRY_ASSIGN(std::optional<RuntimeLease> lease, check_runtime_restore(database, true));
  KIV_TRY_ASSIGN(sqlite::Connection connection,
                 sqlite::Connection::open(database.native(), kFileFlagsCreate));
  KIV_TRY(refuse_read_only_fallback(connection, database, true));
  KIV_TRY_ASSIGN(sqlite::Connection migrated, schema::migrate(std::move(connection), true));
  return StoreHandle(std::move(migrated), std::move(lease));
}

namespace {

// A private in-memory copy of the live store at `database`, one committed state of it.
core::Result<StoreHandle> copy_into_memory(const std::filesystem::path& database, uint64_t limit) {
  KIV_TRY(internal::check_snapshot_source(database, limit));
  KIV_TRY_ASSIGN(sqlite::Connection live, internal::open_live_for_copy(database));
  StoreHandle live_handle(std::move(live));
  return snapshot_into_memory(live_handle, limit);
}

// The copy migrated in memory without a log; the store file is never touched.
core::Result<StoreHandle> upgrade_in_memory(StoreHandle memory) {
  sqlite::Connection connection = std::move(memory.connection);
  KIV_TRY_ASSIGN(sqlite::Connection migrated, schema::migrate(std::move(connection), false));
  return StoreHandle(std::move(migrated));
}

}  // namespace

core::Result<StoreHandle> verify_snapshot_schema(const std::filesystem::path& database, uint64_t limit,
                                                 bool upgrade) {
  // The live store is copied straight into memory (one committed state) and the
  // copy is verified: it holds exactly the pages the checks would read on disk.
  KIV_TRY_ASSIGN(StoreHandle memory, copy_into_memory(database, limit));
  KIV_TRY_ASSIGN(Identity identity, read_identity(memory.connection));
  if (!upgrade) KIV_TRY(refuse_older_schema(memory.connection, identity, kReadSnapshotRefusal));
  KIV_TRY(check_snapshot_identity(identity, upgrade));
  KIV_TRY(schema::verify_current_schema(memory.connection, identity.user_version));
  if (!upgrade) return memory;
  return upgrade_in_memory(std::move(memory));
}

core::Result<bool> store_holds_no_project(const std::filesystem::path& database, uint64_t limit) {
  struct stat st {};
  if (::lstat(database.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) return true;
  // Read in place (one committed state, not mapped): nothing is copied, whatever the store's size.
  (void)limit;
  KIV_TRY(internal::check_snapshot_source(database, UINT64_MAX));
  KIV_TRY_ASSIGN(sqlite::Connection live, internal::open_live_for_copy(database));
  KIV_TRY(live.query_value<int64_t>("PRAGMA mmap_size=0"));
  KIV_TRY(live.hold_read());
  StoreHandle memory(std::move(live));
  KIV_TRY_ASSIGN(Identity identity, read_identity(memory.connection));
  if (identity.application_id == 0 && identity.user_version == 0) {
    KIV_TRY_ASSIGN(int64_t objects,
                   memory.connection.query_value<int64_t>("SELECT count(*) FROM sqlite_schema"));
    return objects == 0;
  }
  if (identity.application_id != schema::kApplicationId || identity.user_version != schema::kSchemaVersion)
    return false;
  KIV_TRY(schema::verify_current_schema(memory.connection, identity.user_version));
  KIV_TRY_ASSIGN(int64_t projects, memory.connection.query_value<int64_t>("SELECT count(*) FROM projects"));
  return projects == 0;
}

core::Result<StoreHandle> open_read_snapshot(const std::filesystem::path& database, uint64_t limit) {
  KIV_TRY_ASSIGN(std::optional<RuntimeLease> lease, check_runtime_restore(database, false));
  return verify_snapshot_schema(database, limit, false);
}

core::Result<StoreHandle> open_upgraded_read_snapshot(const std::filesystem::path& database, uint64_t limit) {
  KIV_TRY_ASSIGN(std::optional<RuntimeLease> lease, check_runtime_restore(database, false));
  return verify_snapshot_schema(database, limit, true);
}

core::Result<StoreHandle> open_read_snapshot_at(const std::filesystem::path& database, uint64_t limit,
                                                const RuntimeLease& held) {
  KIV_TRY(same_database_path(held, database));
  return verify_snapshot_schema(database, limit, false);
}

namespace {

// A read in place; with `older`, an intact store of an older schema this
// program upgrades is read as it stands (never kept for a later read).
core::Result<StoreHandle> read_in_place(const std::filesystem::path& database, bool older) {
  KIV_TRY(internal::require_database_file(database));
  KIV_TRY(internal::refuse_rollback_journal(database));
  KIV_TRY_ASSIGN(std::optional<RuntimeLease> lease, check_runtime_restore_for_held_read(database));
  KIV_TRY(internal::require_database_file(database));
  // A connection kept from an earlier read, once it proves to reach the same
  // store at the same schema (kept_reads.hpp).
  const bool keepable = !older;
  if (keepable) {
    if (std::optional<StoreHandle> kept = internal::reuse_kept_read(database)) {
      kept->lease = std::move(lease);
      return std::move(*kept);
    }
  }
  KIV_TRY_ASSIGN(sqlite::Connection connection, internal::open_file_read_only(database));
  KIV_TRY(schema::apply_connection_pragmas(connection));
  KIV_TRY(connection.exec("PRAGMA query_only=1"));
  // Not mapped: a map leaves every page the read touched in the process's
  // memory beside what the read builds from them, where pages read through
  // the bounded page cache (from the system's file cache) come as fast.
  KIV_TRY(connection.query_value<int64_t>("PRAGMA mmap_size=0"));
  // Held before the checks, so that the schema verified is the one of the state read.
  KIV_TRY(connection.hold_read());
  KIV_TRY_ASSIGN(Identity identity, read_identity(connection));
  if (!older || !intact_older(connection, identity)) {
    KIV_TRY(refuse_older_schema(connection, identity, kReadSnapshotRefusal));
    KIV_TRY(check_snapshot_identity(identity, false));
    KIV_TRY(schema::verify_current_schema(connection, schema::kSchemaVersion));
  }
  StoreHandle handle(std::move(connection), std::move(lease));
  if (keepable) internal::offer_to_keep(handle, database);
  return handle;
}

}  // namespace

core::Result<StoreHandle> open_read_in_place(const std::filesystem::path& database) {
  return read_in_place(database, false);
}

namespace {

// `database` opened read-only in place as `how` says, not mapped, its read held and its identity read.
core::Result<std::pair<StoreHandle, Identity>> open_unchanging_file(const std::filesystem::path& database,
                                                                    InPlace how) {
  KIV_TRY(internal::require_database_file(database));
  KIV_TRY(internal::refuse_rollback_journal(database));
  constexpr int kUriFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  KIV_TRY_ASSIGN(
      sqlite::Connection connection,
      how == InPlace::Immutable
          ? sqlite::Connection::open(internal::file_uri(database) + "?immutable=1", kUriFlags)
      : how == InPlace::ReadOnlyLog
          ? sqlite::Connection::open(internal::file_uri(database) + "?readonly_shm=1", kUriFlags)
          : sqlite::Connection::open(database.native(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
  KIV_TRY(schema::apply_connection_pragmas(connection));
  KIV_TRY(connection.exec("PRAGMA query_only=1"));
  // Read page by page through the bounded cache: a store read whole (an
  // integrity check, a copy) keeps no more of it in memory than the cache.
  KIV_TRY(connection.query_value<int64_t>("PRAGMA mmap_size=0"));
  KIV_TRY(connection.hold_read());
  KIV_TRY_ASSIGN(Identity identity, read_identity(connection));
  return std::pair<StoreHandle, Identity>(StoreHandle(std::move(connection)), identity);
}

// A new private folder holding "state.db", a page-by-page copy of `source`'s
// main database, opened for writing without flushes (a throwaway copy) in
// `journal_mode`: MEMORY where a dry run may roll a transaction or a
// statement back, as in a store in memory; OFF for an upgrade, which fails whole.
core::Result<DiskSnapshot> copy_onto_disk(StoreHandle& source, std::string_view prefix,
                                          std::string_view journal_mode) {
  KIV_TRY_ASSIGN(platform::PrivateTempDir directory, platform::PrivateTempDir::create(prefix));
  const std::filesystem::path database = directory.path() / "state.db";
  {
    // Created first so that SQLite keeps its private mode (and gives it to its companions); closed again
    // before any connection opens it, so the close releases no lock.
    KIV_TRY_ASSIGN(platform::UniqueFd created, platform::create_new_file(database, 0600));
  }
  {
    KIV_TRY_ASSIGN(sqlite::Connection copy, sqlite::Connection::open(database.native(), kExportFlags));
    KIV_TRY(copy.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF"));
    KIV_TRY(
        internal::backup_main_in_steps(source.connection.raw(), copy.raw(),
                                       core::Error::storage("database snapshot was busy; retry the read")));
  }
  // Reopened, so that the copy's own header governs it; the log mode copied from the store is dropped.
  KIV_TRY_ASSIGN(sqlite::Connection opened, sqlite::Connection::open(database.native(), kExportFlags));
  KIV_TRY(schema::apply_connection_pragmas(opened));
  KIV_TRY(opened.query_value<std::string>(fmt::format("PRAGMA journal_mode={}", journal_mode)));
  KIV_TRY(opened.exec("PRAGMA synchronous=OFF"));
  StoreHandle store(std::move(opened));
  store.private_copy = true;
  return DiskSnapshot{std::move(directory), std::move(store)};
}

}  // namespace

core::Result<CopyInPlace> open_copy_in_place(const std::filesystem::path& database, InPlace how) {
  KIV_TRY_ASSIGN(auto opened, open_unchanging_file(database, how));
  auto& [store, identity] = opened;
  KIV_TRY(check_snapshot_identity(identity, true));
  KIV_TRY(schema::verify_current_schema(store.connection, identity.user_version));
  if (identity.user_version == schema::kSchemaVersion)
    return CopyInPlace{std::nullopt, std::move(store), identity.user_version};
  // An older schema is upgraded on a private copy on disk, then read there as the file would be.
  KIV_TRY_ASSIGN(DiskSnapshot copy, copy_onto_disk(store, "kiv-upgrade-", "OFF"));
  store.close();
  {
    sqlite::Connection connection = std::move(copy.store.connection);
    KIV_TRY_ASSIGN(sqlite::Connection migrated, schema::migrate(std::move(connection), false));
    KIV_TRY(migrated.query_value<std::string>("PRAGMA journal_mode=DELETE"));
  }
  const std::filesystem::path upgraded = copy.directory.path() / "state.db";
  KIV_TRY_ASSIGN(auto reopened, open_unchanging_file(upgraded, InPlace::Immutable));
  KIV_TRY(check_snapshot_identity(reopened.second, false));
  KIV_TRY(schema::verify_current_schema(reopened.first.connection, schema::kSchemaVersion));
  return CopyInPlace{std::move(copy.directory), std::move(reopened.first), identity.user_version};
}

core::Result<DiskSnapshot> snapshot_onto_disk(const std::filesystem::path& database) {
  std::optional<DiskSnapshot> copy;
  int64_t version = 0;
  {
    KIV_TRY_ASSIGN(StoreHandle live, read_in_place(database, true));
    KIV_TRY_ASSIGN(version, live.connection.query_value<int64_t>("PRAGMA user_version"));
    KIV_TRY_ASSIGN(copy, copy_onto_disk(live, "kiv-copy-", "MEMORY"));
  }
  if (version != schema::kSchemaVersion) {
    // Upgraded where only the dry run writes, as the accept's write will upgrade the store itself.
    sqlite::Connection connection = std::move(copy->store.connection);
    KIV_TRY_ASSIGN(sqlite::Connection migrated, schema::migrate(std::move(connection), false));
    KIV_TRY(migrated.exec("PRAGMA synchronous=OFF"));
    copy->store = StoreHandle(std::move(migrated));
    copy->store.private_copy = true;
  }
  KIV_TRY_ASSIGN(Identity identity, read_identity(copy->store.connection));
  KIV_TRY(check_snapshot_identity(identity, false));
  return std::move(*copy);
}

namespace {
// The database header at the start of page 1.
constexpr size_t kFileHeaderBytes = 100;
}  // namespace

core::Result<ExportedFile> export_store_file(StoreHandle& source, const std::filesystem::path& target,
                                             platform::Flush flush) {
  auto created = platform::create_new_file(target);
  if (!created) return core::fail(platform::io_error({}, errno));
  const platform::UniqueFd out = std::move(*created);
  // The pages as the read holds them, the log's newer ones included: a copy of
  // the state read, page for page, as SQLite's backup would write it.
  KIV_TRY_ASSIGN(sqlite::Statement pages, source.connection.prepare_uncached(
                                              "SELECT pgno,data FROM sqlite_dbpage('main') ORDER BY pgno"));
  core::hash::Sha256Stream digest;
  ExportedFile exported;
  // Written a mebibyte at a time; the page size bounds nothing else.
  constexpr size_t kChunk = size_t{1} << 20;
  std::string chunk;
  chunk.reserve(kChunk);
  const auto write_chunk = [&]() -> core::Status {
    digest.update(chunk);
    KIV_TRY(platform::write_all(out.get(), chunk));
    exported.bytes += chunk.size();
    chunk.clear();
    return {};
  };
  int64_t expected = 1;
  for (;;) {
    KIV_TRY_ASSIGN(bool row, pages.step());
    if (!row) break;
    KIV_TRY_ASSIGN(int64_t number, pages.get<int64_t>(0));
    const std::string_view page = pages.column_blob_view(1);
    if (number != expected++ || page.size() < kFileHeaderBytes)
      return core::fail(core::Error::storage("snapshot export did not finish"));
    const size_t at = chunk.size();
    chunk.append(page);
    // Bytes 18 and 19 of the header name the log mode: 1 for a rollback journal, 2 for WAL.
    if (number == 1) chunk[at + 18] = chunk[at + 19] = 1;
    if (chunk.size() >= kChunk) KIV_TRY(write_chunk());
  }
  if (expected == 1) return core::fail(core::Error::storage("snapshot export did not finish"));
  if (!chunk.empty()) KIV_TRY(write_chunk());
  exported.sha256 = digest.finish_fingerprint();
  if (flush == platform::Flush::Later) return exported;
  if (::fsync(out.get()) != 0) return core::fail(platform::io_error({}, errno));
  const std::filesystem::path folder = target.parent_path();
  KIV_TRY(flush_to_disk(folder.empty() ? std::filesystem::path(".") : folder, O_RDONLY | O_DIRECTORY));
  return exported;
}

core::Result<std::optional<StoreHandle>> open_beside(StoreHandle& held) {
  const bool immutable = reads_immutable_file(held);
  if (!immutable && !is_read_in_place(held)) return std::optional<StoreHandle>{};
  const char* file = sqlite3_db_filename(held.connection.raw(), "main");
  if (file == nullptr || file[0] == '\0') return std::optional<StoreHandle>{};
  const std::filesystem::path database(file);
  const auto open_immutable = [&]() -> core::Result<std::optional<StoreHandle>> {
    KIV_TRY_ASSIGN(auto opened, open_unchanging_file(database, InPlace::Immutable));
    return std::optional<StoreHandle>(std::move(opened.first));
  };
  // A file no one writes: any connection opened on it reads what the handle reads.
  if (immutable) return open_immutable();
  KIV_TRY_ASSIGN(const std::string mode, held.connection.query_value<std::string>("PRAGMA journal_mode"));
  if (mode != "wal") return std::optional<StoreHandle>{};
  sqlite3_snapshot* state = nullptr;
  const int taken = sqlite3_snapshot_get(held.connection.raw(), "main", &state);
  if (taken == SQLITE_ERROR) {
    // No transaction in the log since it began: the read sees the database file alone, which no
    // checkpoint may write while the read holds it, so the file opened as immutable reads that state.
    return open_immutable();
  }
  if (taken != SQLITE_OK) return std::optional<StoreHandle>{};
  core::Result<std::optional<sqlite::Connection>> joined =
      [&]() -> core::Result<std::optional<sqlite::Connection>> {
    constexpr int kFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    KIV_TRY_ASSIGN(sqlite::Connection connection, sqlite::Connection::open(database.native(), kFlags));
    KIV_TRY(schema::apply_connection_pragmas(connection));
    KIV_TRY(connection.exec("PRAGMA query_only=1"));
    KIV_TRY(connection.query_value<int64_t>("PRAGMA mmap_size=0"));
    KIV_TRY(connection.exec("BEGIN DEFERRED"));
    // The state the held read sees, or nothing: a log begun anew since no longer holds it.
    if (sqlite3_snapshot_open(connection.raw(), "main", state) != SQLITE_OK)
      return std::optional<sqlite::Connection>{};
    KIV_TRY(connection.query_value<int64_t>("SELECT count(*) FROM sqlite_schema"));
    return std::optional<sqlite::Connection>(std::move(connection));
  }();
  sqlite3_snapshot_free(state);
  KIV_TRY_ASSIGN(std::optional<sqlite::Connection> connection, std::move(joined));
  if (!connection) return std::optional<StoreHandle>{};
  return std::optional<StoreHandle>(StoreHandle(std::move(*connection)));
}

core::Status keep_wal_mode_at(const std::filesystem::path& database, const RuntimeLease& held) {
  KIV_TRY(same_database_path(held, database));
  KIV_TRY(internal::require_database_file(database));
  KIV_TRY_ASSIGN(sqlite::Connection connection,
                 sqlite::Connection::open(database.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
  KIV_TRY(refuse_read_only_fallback(connection, database, true));
  KIV_TRY(schema::apply_connection_pragmas(connection));
  return schema::keep_wal_mode(connection);
}

bool database_writable(const std::filesystem::path& database) {
  return internal::require_writable_database(database).has_value();
}

bool lacks_free_space(const std::filesystem::path& database) {
  constexpr uint64_t kRoomForAWrite = 1U << 20;
  const std::filesystem::path folder = database.parent_path();
  struct statvfs fs {};
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &fs) != 0) return false;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < kRoomForAWrite;
}

bool is_read_in_place(const StoreHandle& store) {
  return store.connection.read_held();
}

bool reads_immutable_file(const StoreHandle& store) {
  if (!store.connection.is_open()) return false;
  const char* file = sqlite3_db_filename(store.connection.raw(), "main");
  return file != nullptr && file[0] != '\0' && sqlite3_uri_boolean(file, "immutable", 0) != 0;
}

core::Result<TemporaryTables> TemporaryTables::open(StoreHandle& store) {
  if (!is_read_in_place(store)) {
    KIV_TRY(require_in_memory_store(store));
    return TemporaryTables(nullptr);
  }
  if (sqlite3_db_readonly(store.connection.raw(), "main") != 1)
    return core::fail(core::Error::rule_violation("semantic preview requires an in-memory store"));
  // Opened inside another one's life, it leaves restoring query_only to that one.
  KIV_TRY_ASSIGN(int64_t query_only, store.connection.query_value<int64_t>("PRAGMA query_only"));
  if (query_only == 0) return TemporaryTables(nullptr);
  KIV_TRY(store.connection.exec("PRAGMA query_only=0"));
  return TemporaryTables(&store.connection);
}

TemporaryTables::TemporaryTables(TemporaryTables&& other) noexcept
    : lifted_(std::exchange(other.lifted_, nullptr)) {}

TemporaryTables& TemporaryTables::operator=(TemporaryTables&& other) noexcept {
  if (this != &other) {
    restore();
    lifted_ = std::exchange(other.lifted_, nullptr);
  }
  return *this;
}

TemporaryTables::~TemporaryTables() {
  restore();
}

void TemporaryTables::restore() noexcept {
  sqlite::Connection* lifted = std::exchange(lifted_, nullptr);
  if (lifted != nullptr && lifted->is_open()) (void)lifted->exec("PRAGMA query_only=1");
}

uint64_t memory_copy_limit() {
  const std::optional<uint64_t> available = platform::available_memory_bytes();
  if (!available) return kUnknownMemoryCopyLimit;
  return std::max<uint64_t>(*available / 2, 1);
}

namespace {
constexpr std::string_view kTooLargeStart = "store of ";
constexpr std::string_view kTooLargeMiddle = " bytes does not fit in memory: ";
}  // namespace

core::Error too_large_for_memory(uint64_t store_bytes, uint64_t limit) {
  return core::Error::storage(fmt::format(
      "{}{}{}a private copy may take at most {} bytes here (half the memory available); read the store "
      "from its file instead (`kiv runtime backup --output DIR` copies it page by page)",
      kTooLargeStart, store_bytes, kTooLargeMiddle, limit));
}

bool is_too_large_for_memory(const core::Error& error) {
  return error.kind == core::ErrorKind::Storage && error.text.starts_with(kTooLargeStart) &&
         error.text.find(kTooLargeMiddle) != std::string::npos;
}

core::Status require_within_snapshot_limit(StoreHandle& store, uint64_t limit) {
  KIV_TRY_ASSIGN(int64_t page_count, store.connection.query_value<int64_t>("PRAGMA main.page_count"));
  KIV_TRY_ASSIGN(int64_t page_size, store.connection.query_value<int64_t>("PRAGMA main.page_size"));
  const uint64_t bytes = static_cast<uint64_t>(page_count) * static_cast<uint64_t>(page_size);
  if (limit == 0 || bytes > limit) return core::fail(too_large_for_memory(bytes, limit));
  return {};
}

namespace {
std::atomic<uint64_t> copies_made{0};
}  // namespace

uint64_t snapshot_copies_made() {
  return copies_made.load(std::memory_order_relaxed);
}

core::Result<StoreHandle> snapshot_into_memory(StoreHandle& source, uint64_t limit) {
  copies_made.fetch_add(1, std::memory_order_relaxed);
  return snapshot_into_memory_for_cross_check(source, limit);
}

core::Result<StoreHandle> snapshot_into_memory_for_cross_check(StoreHandle& source, uint64_t limit) {
  KIV_TRY(require_within_snapshot_limit(source, limit));
  KIV_TRY_ASSIGN(int64_t page_size, source.connection.query_value<int64_t>("PRAGMA main.page_size"));
  // A store whose log is wholly in its file is read in one go; any other is copied page by page.
  std::optional<sqlite::Connection> memory = internal::copy_settled_image(source.connection);
  if (!memory) {
    auto opened = internal::open_memory_connection();
    if (!opened) return core::fail(core::Error::storage(opened.error().text));
    KIV_TRY(internal::backup_main(source.connection.raw(), opened->raw(),
                                  core::Error::storage("database snapshot was busy; retry the read")));
    memory = std::move(*opened);
  }
  KIV_TRY_ASSIGN(int64_t copied_pages, memory->query_value<int64_t>("PRAGMA main.page_count"));
  const uint64_t copied = static_cast<uint64_t>(copied_pages) * static_cast<uint64_t>(page_size);
  if (copied > limit) return core::fail(too_large_for_memory(copied, limit));
  KIV_TRY(schema::apply_connection_pragmas(*memory));
  return StoreHandle(std::move(*memory));
}

core::Result<StoreHandle> open_blank_memory_store() {
  auto memory = internal::open_memory_connection();
  if (!memory) return core::fail(core::Error::storage(memory.error().text));
  KIV_TRY_ASSIGN(sqlite::Connection migrated, schema::migrate(std::move(*memory), false));
  return StoreHandle(std::move(migrated));
}

core::Result<std::filesystem::path> main_database_file(StoreHandle& store) {
  KIV_TRY_ASSIGN(std::string file, main_database_name(store.connection));
  if (file.empty()) return core::fail(core::Error::rule_violation("an in-memory store has no database file"));
  return std::filesystem::path(std::move(file));
}

core::Status require_in_memory_store(StoreHandle& store) {
  if (store.private_copy) return {};
  KIV_TRY_ASSIGN(std::string file, main_database_name(store.connection));
  if (!file.empty())
    return core::fail(core::Error::rule_violation("semantic preview requires an in-memory store"));
  return {};
}

core::Status export_database_snapshot(StoreHandle& store, const std::filesystem::path& target) {
  KIV_TRY(require_in_memory_store(store));
  {
    auto created = platform::create_new_file(target);
    if (!created) return core::fail(platform::io_error({}, errno));
  }
  {
    KIV_TRY_ASSIGN(sqlite::Connection out, sqlite::Connection::open(target.native(), kExportFlags));
    KIV_TRY(internal::backup_main(store.connection.raw(), out.raw(),
                                  core::Error::storage("snapshot export did not finish")));
    KIV_TRY(out.query_value<std::string>("PRAGMA journal_mode=DELETE"));
  }
  // Flushed through a descriptor of its own: the target is a new file, which no other connection has open.
  KIV_TRY(flush_to_disk(target, O_WRONLY | O_NOFOLLOW));
  // The new name must be as durable as the content.
  const std::filesystem::path folder = target.parent_path();
  return flush_to_disk(folder.empty() ? std::filesystem::path(".") : folder, O_RDONLY | O_DIRECTORY);
}

}  // namespace kiv::store::opening
