#include "store/opening/internal/database_setup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <string_view>

#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "store/opening/runtime_guard.hpp"
#include "store/sqlite/error.hpp"

namespace kiv::store::opening::internal {

core::Result<sqlite::Connection> open_memory_connection() {
  return sqlite::Connection::open(
      ":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

core::Status backup_main(sqlite3* from, sqlite3* to, const core::Error& busy) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) return core::fail(sqlite::sqlite_error(to, sqlite3_errcode(to)));
  const int rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (rc == SQLITE_DONE) return {};
  if (rc == SQLITE_OK || (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) return core::fail(busy);
  return core::fail(core::Error::storage(sqlite3_errstr(rc)));
}

core::Status backup_main_in_steps(sqlite3* from, sqlite3* to, const core::Error& busy) {
  // 1024 pages a step (4 MiB at the store's page size): few steps, little memory.
  constexpr int kPagesPerStep = 1024;
  constexpr int kBusyRetries = 200;
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) return core::fail(sqlite::sqlite_error(to, sqlite3_errcode(to)));
  int rc = SQLITE_OK;
  int busy_left = kBusyRetries;
  for (;;) {
    rc = sqlite3_backup_step(backup, kPagesPerStep);
    if (rc == SQLITE_OK) continue;
    if (((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) && busy_left-- > 0) {
      sqlite3_sleep(5);
      continue;
    }
    break;
  }
  sqlite3_backup_finish(backup);
  if (rc == SQLITE_DONE) return {};
  if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) return core::fail(busy);
  return core::fail(core::Error::storage(sqlite3_errstr(rc)));
}

core::Status require_database_file(const std::filesystem::path& database) {
  struct stat st {};
  const auto missing = [&] {
    return core::fail(core::Error::not_found(fmt::format("KIV database: {}", database.native())));
  };
  if (::stat(database.c_str(), &st) != 0) {
    const int err = errno;
    if (database_path_unreachable(err)) return missing();
    return core::fail(platform::io_error({}, err));
  }
  if (S_ISDIR(st.st_mode)) return missing();
  if (!S_ISREG(st.st_mode)) return core::fail(core::Error::storage(std::string(kNotADatabaseMessage)));
  // SQLite names the lease, the log and its index after the path it opened:
  // a second name of the file would get its own, and writers through the two
  // names would corrupt the store.
  if (st.st_nlink > 1) {
    // A restore keeps the store by a second name for a moment, just before it
    // replaces it: then the restore's own answer (busy, or pending) is the one
    // to give. The lease is only tested (in read mode, nothing is created).
    KIV_TRY(check_runtime_restore(database, false));
    return core::fail(core::Error::storage(
        fmt::format("KIV database has more than one hard link; give the store file a single name: {}",
                    database.native())));
  }
  return require_regular_companions(database);
}

core::Status require_regular_companions(const std::filesystem::path& database) {
  // SQLite names them after the store file with its links resolved.
  const std::filesystem::path owner = lease_owner_path(database);
  for (std::string_view suffix : {"-journal", "-wal", "-shm"}) {
    const std::filesystem::path companion = database_sidecar_path(owner, suffix);
    KIV_TRY_ASSIGN(std::optional<platform::FileKind> kind, companion_kind(companion));
    if (kind && *kind != platform::FileKind::Regular) {
      return core::fail(core::Error::storage(
          fmt::format("KIV database companion file is not a regular file: {}", companion.native())));
    }
  }
  return {};
}

core::Error read_only_database(const std::filesystem::path& database, std::string_view why) {
  return core::Error::storage(
      fmt::format("{} ({}): {}; commands that write it or refresh its sources need write access",
                  kReadOnlyDatabaseMessage, why, database.native()));
}

core::Status require_writable_database(const std::filesystem::path& database) {
  constexpr std::string_view kNoPermission = "no write permission";
  constexpr std::string_view kReadOnlyMount = "read-only file system";
  struct stat st {};
  if (::stat(database.c_str(), &st) != 0) return core::fail(platform::io_error({}, errno));
  if (on_read_only_mount(database)) return core::fail(read_only_database(database, kReadOnlyMount));
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    return core::fail(read_only_database(database, kNoPermission));
  if (::faccessat(AT_FDCWD, database.c_str(), W_OK, AT_EACCESS) != 0) {
    if (errno == EROFS) return core::fail(read_only_database(database, kReadOnlyMount));
    if (errno == EACCES || errno == EPERM) return core::fail(read_only_database(database, kNoPermission));
    return core::fail(platform::io_error({}, errno));
  }
  return {};
}

bool on_read_only_mount(const std::filesystem::path& database) {
  const std::filesystem::path folder = database.parent_path();
  struct statvfs fs {};
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &fs) != 0) return false;
  return (fs.f_flag & ST_RDONLY) != 0;
}

// A file URI of `path`: every byte but the unreserved ones and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path) {
  std::string out = "file:";
  for (unsigned char c : path.native()) {
    if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

namespace {

// Whether the log beside the store holds anything (a missing log holds nothing).
bool log_has_content(const std::filesystem::path& database) {
  struct stat st {};
  const std::filesystem::path log = database_sidecar_path(lease_owner_path(database), "-wal");
  return ::lstat(log.c_str(), &st) == 0 && st.st_size > 0;
}

// Whether the last call of the connection failed for want of free space.
bool failed_for_space(sqlite::Connection& connection) {
  const int err = sqlite3_system_errno(connection.raw());
  return err == ENOSPC || err == EDQUOT;
}

// An empty shared index beside the store, made when there is none: a new file
// takes no data blocks, and a connection that may write it sets it up. Only
// a file this call creates is opened (and closed): no lock of anyone's can be
// on it yet, where closing a descriptor of an index in use would release this
// process's locks on it.
core::Status ensure_index_file(const std::filesystem::path& database) {
  const std::filesystem::path index = database_sidecar_path(lease_owner_path(database), "-shm");
  struct stat st {};
  if (::stat(lease_owner_path(database).c_str(), &st) != 0) return core::fail(platform::io_error({}, errno));
  const int fd =
      ::open(index.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return core::fail(platform::io_error({}, errno));
}

}  // namespace

core::Result<sqlite::Connection> open_file_read_only(const std::filesystem::path& database) {
  if (on_read_only_mount(database) && !log_has_content(database)) {
    return sqlite::Connection::open(file_uri(database) + "?immutable=1",
                                    SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  }
  KIV_TRY_ASSIGN(sqlite::Connection connection,
                 sqlite::Connection::open(database.native(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
  // The first read maps the shared index of the log, which a reader makes
  // and sizes when no connection has it open; on a full disk that fails. A
  // read needs no free space: it then maps the index read-only, and where no
  // writer keeps the index SQLite reads the log into its own memory instead.
  core::Result<int64_t> probe = connection.query_value<int64_t>("PRAGMA schema_version");
  if (probe || !failed_for_space(connection)) return connection;
  connection = sqlite::Connection();
  KIV_TRY(ensure_index_file(database));
  return sqlite::Connection::open(file_uri(database) + "?readonly_shm=1",
                                  SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

core::Result<std::string> sqlite_version(sqlite::Connection& connection) {
  return connection.query_value<std::string>("SELECT sqlite_version()");
}

}  // namespace kiv::store::opening::internal
