#include "store/sources/source_lock.hpp"

#include <cerrno>

#include "platform/file_lock.hpp"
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
  KIV_TRY_ASSIGN(platform::UniqueFd fd, platform::open_lock_file(lock_path, kNotRegular));

  if (!platform::lock_file_within(fd.get(), platform::LockKind::Exclusive, timing.retry_interval,
                                  timing.give_up_after)) {
    if (errno != EWOULDBLOCK) return core::fail(platform::io_error({}, errno));
    return core::fail(
        core::Error::source_conflict("source transition is busy; retry after the current operation"));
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
