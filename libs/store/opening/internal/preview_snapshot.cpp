#include "store/opening/internal/preview_snapshot.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "store/opening/internal/database_setup.hpp"
#include "store/opening/runtime_guard.hpp"
#include "store/opening/store_handle.hpp"
#include "store/opening/store_open.hpp"
#include "store/schema/connection_settings.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::opening::internal {
namespace {

core::Error not_regular() {
  return core::Error::rule_violation("snapshot requires regular database files");
}
core::Error changed() {
  return core::Error::source_conflict("database changed during read-only capture; retry the preview");
}

// Size of a file that must be regular when present (never opened: only SQLite
// opens the live store, since closing any descriptor of it would drop the
// locks this process's connections hold); nullopt when absent.
core::Result<std::optional<uint64_t>> regular_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (database_path_unreachable(errno)) return std::optional<uint64_t>{};
    return core::fail(platform::io_error({}, errno));
  }
  if (!S_ISREG(st.st_mode)) return core::fail(not_regular());
  return std::optional<uint64_t>(static_cast<uint64_t>(st.st_size));
}

}  // namespace

core::Status refuse_rollback_journal(const std::filesystem::path& database) {
  struct stat journal_stat {};
  const bool journal = ::lstat(database_sidecar_path(database, "-journal").c_str(), &journal_stat) == 0;
  if (!journal && !database_path_unreachable(errno)) return core::fail(platform::io_error({}, errno));
  if (journal) {
    // The journal of a restore at work (it sets the restored store's log mode) is its busy answer.
    KIV_TRY(refuse_while_lease_held_exclusively(database));
    return core::fail(
        core::Error::source_conflict("database has a rollback journal; retry after its writer finishes"));
  }
  return {};
}

core::Status check_snapshot_source(const std::filesystem::path& database, uint64_t limit) {
  KIV_TRY(refuse_rollback_journal(database));
  KIV_TRY_ASSIGN(std::optional<uint64_t> db_size, regular_size(database));
  if (!db_size) return core::fail(core::Error::not_found("KIV database"));
  KIV_TRY(require_database_file(database));
  KIV_TRY_ASSIGN(std::optional<uint64_t> wal_size, regular_size(database_sidecar_path(database, "-wal")));
  const uint64_t total = *db_size + wal_size.value_or(0);
  if (limit == 0 || total > limit) return core::fail(too_large_for_memory(total, limit));
  return {};
}

core::Result<sqlite::Connection> open_live_for_copy(const std::filesystem::path& database) {
  KIV_TRY_ASSIGN(sqlite::Connection live, open_file_read_only(database));
  KIV_TRY(schema::apply_connection_pragmas(live));
  return live;
}

core::Result<PreviewSnapshot> capture_preview_snapshot(const std::filesystem::path& database,
                                                       uint64_t limit) {
  KIV_TRY(check_snapshot_source(database, limit));
  KIV_TRY_ASSIGN(platform::PrivateTempDir directory, platform::PrivateTempDir::create("kiv-preview-"));
  PreviewSnapshot snapshot{std::move(directory), {}};
  snapshot.database = snapshot.directory.path() / "state.db";
  {
    // Created first so that SQLite keeps its private mode (and gives it to its journal); closed again
    // before any connection opens it, so the close releases no lock.
    KIV_TRY_ASSIGN(platform::UniqueFd created, platform::create_new_file(snapshot.database, 0600));
  }
  // The backup reads the live store inside one read transaction of its own
  // connection: the copy is one committed state, the log's commits included.
  KIV_TRY_ASSIGN(sqlite::Connection live, open_live_for_copy(database));
  KIV_TRY_ASSIGN(sqlite::Connection copy,
                 sqlite::Connection::open(snapshot.database.native(), SQLITE_OPEN_READWRITE));
  // A throwaway private copy: it needs neither a journal nor flushes.
  KIV_TRY(copy.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF"));
  KIV_TRY(backup_main(live.raw(), copy.raw(), changed()));
  return snapshot;
}

}  // namespace kiv::store::opening::internal
