#include "store/sources/source_lock.hpp"

#include <fcntl.h>

#include <cerrno>
#include <thread>

#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::store::sources {
namespace {

constexpr std::string_view kNotRegular = "source lock must be a regular file";

core::Result<std::string> main_database_path(opening::StoreHandle& store) {
  return store.connection.query_value<std::string>("SELECT file FROM pragma_database_list WHERE name='main'");
}

}  // namespace

core::Result<SourceLockGuard> acquire_source_lock(opening::StoreHandle& store, SourceLockTiming timing) {
  KIV_TRY_ASSIGN(std::string database, main_database_path(store));
  if (database.empty()) return SourceLockGuard(platform::UniqueFd(), std::string());
  // A read in place sees one fixed state and can change no source, so a
  // refresh over it (which proves the sources current) needs no lock, and
  // works where the lock file cannot be made.
  if (opening::is_read_in_place(store)) return SourceLockGuard(platform::UniqueFd(), std::move(database));

  const std::filesystem::path lock_path(database + std::string(kSourceLockSuffix));
  // A path whose metadata cannot be read (not created yet) is left to the open.
  auto kind = platform::file_kind_no_follow(lock_path);
  if (kind && (*kind == platform::FileKind::Directory || *kind == platform::FileKind::Symlink)) {
    return core::fail(core::Error::rule_violation(std::string(kNotRegular)));
  }
  // O_NOFOLLOW closes the window in which a link could replace the file, and
  // O_NONBLOCK keeps a FIFO planted there from stalling the open.
  auto opened = platform::open_no_follow(lock_path, O_RDWR | O_CREAT | O_NONBLOCK, 0666);
  if (!opened) {
    if (errno == ELOOP || errno == EISDIR)
      return core::fail(core::Error::rule_violation(std::string(kNotRegular)));
    return core::fail(platform::io_error({}, errno));
  }
  platform::UniqueFd fd = std::move(*opened);
  KIV_TRY_ASSIGN(platform::FileKind opened_kind, platform::descriptor_kind(fd.get()));
  if (opened_kind != platform::FileKind::Regular) {
    return core::fail(core::Error::rule_violation(std::string(kNotRegular)));
  }

  const auto started = std::chrono::steady_clock::now();
  while (!platform::try_lock_file(fd.get(), platform::LockKind::Exclusive)) {
    if (errno != EWOULDBLOCK) return core::fail(platform::io_error({}, errno));
    if (std::chrono::steady_clock::now() - started >= timing.give_up_after) {
      return core::fail(
          core::Error::source_conflict("source transition is busy; retry after the current operation"));
    }
    std::this_thread::sleep_for(timing.retry_interval);
  }
  return SourceLockGuard(std::move(fd), std::move(database));
}

core::Status check_source_lock_guard(opening::StoreHandle& store, const SourceLockGuard& guard) {
  KIV_TRY_ASSIGN(std::string database, main_database_path(store));
  if (database != guard.database_path()) {
    return core::fail(core::Error::rule_violation("source lock belongs to another database"));
  }
  return {};
}

}  // namespace kiv::store::sources
