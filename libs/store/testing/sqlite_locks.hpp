// Whether this process still holds the locks that its open SQLite
// connections of a store keep: the shared lock on the store file, which a
// connection in WAL mode holds from its first read until it closes, and the
// lock on the store's shared-memory index that marks the index in use. While
// the shared lock is held no other client can take the exclusive lock, with
// which a client closing its connection checkpoints and resets the log.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/testing/record_locks.hpp"

namespace kiv::store::testing {

// SQLite's lock bytes: its shared range on a database file (from the pending byte + 2, 510 bytes), and
// the byte of the index that every process using the index holds a read lock on.
inline constexpr uint64_t kSharedLockFirst = 0x40000000 + 2;
inline constexpr uint64_t kSharedLockLast = kSharedLockFirst + 510 - 1;
inline constexpr uint64_t kIndexInUseByte = 128;

inline constexpr std::string_view kSqliteLocksHeld =
    "holds the store's shared lock and its index's in-use lock";

// kSqliteLocksHeld, or which of the two locks this process no longer holds on `database`.
inline std::string sqlite_locks_of(const std::filesystem::path& database) {
  const auto has = [](const std::filesystem::path& file, uint64_t first, uint64_t last) {
    const std::vector<platform::testing::RecordLock> locks = platform::testing::record_locks_held_on(file);
    return std::ranges::any_of(locks, [&](const platform::testing::RecordLock& lock) {
      return lock.start == first && lock.end == last;
    });
  };
  const bool store = has(database, kSharedLockFirst, kSharedLockLast);
  const bool index = has(database.native() + "-shm", kIndexInUseByte, kIndexInUseByte);
  if (store && index) return std::string(kSqliteLocksHeld);
  if (!store && !index) return "lacks the store's shared lock and its index's in-use lock";
  return store ? "lacks its index's in-use lock" : "lacks the store's shared lock";
}

}  // namespace kiv::store::testing
