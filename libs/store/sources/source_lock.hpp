// The source lock: a lock file beside the store's database ("<db>-sources.lock")
// held exclusively for the length of one source transition (configuring,
// indexing, refreshing or relocating sources, writing organisation changes),
// so that two processes sharing a store never run such transitions at once.
//
// It is an flock on a descriptor of its own, opened close-on-exec: a second
// acquisition conflicts whether it comes from another process or from this
// one, and a spawned child never inherits the lock. Waiting is a bounded poll
// (every 10 ms for up to 5 s). The file's content is never used; it is created
// on first use and never deleted.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "platform/unique_fd.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::store::sources {

inline constexpr std::string_view kSourceLockSuffix = "-sources.lock";

// Holding the guard holds the lock; dropping it releases the lock. A store
// without a database file (in memory), and a read in place, give a guard
// without a descriptor.
class SourceLockGuard {
 public:
  SourceLockGuard(platform::UniqueFd fd, std::string database_path)
      : fd_(std::move(fd)), database_path_(std::move(database_path)) {}
  SourceLockGuard(SourceLockGuard&&) noexcept = default;
  SourceLockGuard& operator=(SourceLockGuard&&) noexcept = default;

  bool holds_file() const { return fd_.valid(); }
  const std::string& database_path() const { return database_path_; }

 private:
  platform::UniqueFd fd_;
  std::string database_path_;
};

struct SourceLockTiming {
  std::chrono::milliseconds retry_interval{10};
  std::chrono::milliseconds give_up_after{5000};
};

core::Result<SourceLockGuard> acquire_source_lock(opening::StoreHandle& store, SourceLockTiming timing = {});

// RuleViolation "source lock belongs to another database" unless `guard` was
// taken for this store's database file.
core::Status check_source_lock_guard(opening::StoreHandle& store, const SourceLockGuard& guard);

}  // namespace kiv::store::sources
