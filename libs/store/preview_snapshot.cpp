/*
 * Copies a database file and, when there is one, its write-ahead log into a private temporary
 * directory, and hands the pair back only if neither changed meanwhile. No lock is taken here:
 * consistency rests on comparing stamps taken before, during and after the copying. Both files are
 * stamped before the first copy starts, and both paths are stamped again after the last one ends.
 * A mismatch gives a source_conflict error that asks for a retry, never a partial snapshot.
 */
#include "store/preview_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "store/runtime_guard.hpp"

namespace kiv::store {
namespace {

// What must stay the same while a file is copied for the copy to be consistent.
struct FileStamp {
  // Device and inode together identify the file itself, so another file renamed over the path is
  // noticed even if size and time agree.
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
};

FileStamp stamp_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

core::Error not_regular() { return core::Error::rule_violation("snapshot requires regular database files"); }
core::Error changed() {
  return core::Error::source_conflict("database changed during read-only capture; retry the preview");
}

// lstat of a file that must be regular when present; nullopt when absent.
core::Result<std::optional<FileStamp>> inspect(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at the path fails the regular-file test below
  // instead of being stamped as its target.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileStamp>{};
    return core::fail(platform::io_error(path.native(), errno));
  }
  if (!S_ISREG(st.st_mode)) return core::fail(not_regular());
  return std::optional<FileStamp>(stamp_of(st));
}

// Copies `from` into a new file `to`; the stamp taken before the copy must
// still hold afterwards, both on the open descriptor and on the path.
core::Status copy_unchanged(const std::filesystem::path& from, const FileStamp& before,
                            const std::filesystem::path& to) {
  auto source = platform::open_no_follow(from, O_RDONLY);
  if (!source) {
    // The path existed when it was stamped, so its absence now counts as a change, not as a
    // missing database.
    if (errno == ENOENT) return core::fail(changed());
    if (errno == ELOOP) return core::fail(not_regular());
    return core::fail(std::move(source).error());
  }
  struct stat st {};
  if (::fstat(source->get(), &st) != 0) return core::fail(platform::io_error(from.native(), errno));
  if (!S_ISREG(st.st_mode)) return core::fail(not_regular());
  // Ties the descriptor to the stamped file: the path may have been replaced between the lstat and
  // this open.
  if (!(stamp_of(st) == before)) return core::fail(changed());

  KIV_TRY_ASSIGN(platform::UniqueFd target, platform::create_new_file(to, 0600));
  std::vector<char> buffer(1 << 16);
  off_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(source->get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(platform::io_error(from.native(), errno));
    }
    if (n == 0) break;
    KIV_TRY(platform::write_all(target.get(), std::string_view(buffer.data(), static_cast<size_t>(n))));
    copied += n;
  }
  if (::fstat(source->get(), &st) != 0) return core::fail(platform::io_error(from.native(), errno));
  // The byte count catches a short or long read: a stamp of 8192 bytes with 4096 copied is refused
  // even if the stamps agree.
  if (!(stamp_of(st) == before) || copied != before.size) return core::fail(changed());
  // The descriptor stays on the old inode after a rename, so only a fresh look at the path shows a
  // replacement.
  KIV_TRY_ASSIGN(auto after, inspect(from));
  if (!after || !(*after == before)) return core::fail(changed());
  return {};
}

}  // namespace

core::Result<PreviewSnapshot> capture_preview_snapshot(const std::filesystem::path& database, uint64_t limit) {
  // A rollback journal means the store file may hold a half-finished transaction, which a copy
  // without the journal could not undo.
  KIV_TRY_ASSIGN(auto journal, platform::file_kind_no_follow(database_sidecar_path(database, "-journal")));
  if (journal) {
    return core::fail(core::Error::source_conflict("database has a rollback journal; retry after its writer finishes"));
  }
  const std::filesystem::path wal = database_sidecar_path(database, "-wal");
  KIV_TRY_ASSIGN(std::optional<FileStamp> db_stamp, inspect(database));
  if (!db_stamp) return core::fail(core::Error::not_found("KIV database"));
  KIV_TRY_ASSIGN(std::optional<FileStamp> wal_stamp, inspect(wal));

  // A total equal to the limit passes: 600 and 400 bytes fit a limit of 1000, while a limit of 0
  // refuses even empty files.
  const uint64_t total = static_cast<uint64_t>(db_stamp->size) + (wal_stamp ? static_cast<uint64_t>(wal_stamp->size) : 0);
  if (limit == 0 || total > limit) {
    return core::fail(core::Error::invalid_input(fmt::format("database and WAL exceed the {} byte snapshot limit", limit)));
  }

  KIV_TRY_ASSIGN(platform::PrivateTempDir directory, platform::PrivateTempDir::create("kiv-preview-"));
  PreviewSnapshot snapshot{std::move(directory), {}};
  snapshot.database = snapshot.directory.path() / "state.db";
  KIV_TRY(copy_unchanged(database, *db_stamp, snapshot.database));
  // SQLite finds the log by the database's name plus "-wal", so this name must follow state.db.
  if (wal_stamp) KIV_TRY(copy_unchanged(wal, *wal_stamp, snapshot.directory.path() / "state.db-wal"));
  // The log must not have appeared, vanished or moved on while the store file was copied.
  KIV_TRY_ASSIGN(std::optional<FileStamp> wal_after, inspect(wal));
  if (wal_after != wal_stamp) return core::fail(changed());
  // The store file's own check ended before the log was copied; a checkpoint in between could have
  // moved log pages into it.
  KIV_TRY_ASSIGN(std::optional<FileStamp> db_after, inspect(database));
  if (db_after != db_stamp) return core::fail(changed());
  return snapshot;
}

}  // namespace kiv::store
