// The lock files that keep writers of one source apart across processes.
//
// Each lock is an flock(2) on a named file in the project's `.kiv/mutations/`.
// A lock another writer holds is waited for a bounded time (as the store waits
// for its own: tried again every 10 ms for up to 5 s), so a writer that meets
// one held for a moment goes on, and one held longer is refused before
// anything is written. The operating system drops the lock when its holder
// exits, so a crashed writer leaves only the (reused) lock file behind. A lock
// its own thread already holds is granted again at once: a write and the
// writers it calls on its way (a host save's proposal or document) are one
// writer, and the inner one holds nothing of its own. An intent file beside a lock
// (`<stem>.intent`) marks a batch that stopped half-way; it refuses every
// writer of that source except the batch presenting the same intent bytes.
// An intent holding only a beginning of those bytes (none at all, say) was
// left by a writer stopped between creating and filling it, which wrote no
// source yet; a batch recovering its own receipt takes it for its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "platform/unique_fd.hpp"

namespace kiv::runtime::mutation {

// How long a lock another writer holds is waited for.
struct LockWait {
  std::chrono::milliseconds retry_interval{10};
  std::chrono::milliseconds give_up_after{5000};
};

// The wait every lock of this thread takes: LockWait{} unless a test shortened it.
LockWait lock_wait();

// Tests only: while alive, locks taken on this thread wait `wait` instead.
class ScopedLockWaitForTesting {
 public:
  explicit ScopedLockWaitForTesting(LockWait wait);
  ~ScopedLockWaitForTesting();
  ScopedLockWaitForTesting(const ScopedLockWaitForTesting&) = delete;
  ScopedLockWaitForTesting& operator=(const ScopedLockWaitForTesting&) = delete;

 private:
  LockWait previous_;
};

// A held exclusive lock on one lock file; dropping it unlocks and closes the
// file (a lock granted again to its own thread only counts the grant down).
// The lock file itself is never written or deleted.
class SourceLockGuard {
 public:
  SourceLockGuard() = default;
  SourceLockGuard(platform::UniqueFd file, std::string name, std::string path);
  ~SourceLockGuard() { release(); }
  SourceLockGuard(SourceLockGuard&& other) noexcept;
  SourceLockGuard& operator=(SourceLockGuard&& other) noexcept;
  SourceLockGuard(const SourceLockGuard&) = delete;
  SourceLockGuard& operator=(const SourceLockGuard&) = delete;

  const std::string& name() const { return name_; }
  // Unlocks and closes now; later calls do nothing.
  void release() noexcept;

 private:
  platform::UniqueFd file_;
  std::string name_;
  std::string path_;  // the lock file's path, by which its thread knows it held
};

// Whether a batch takes an intent holding a beginning of its bytes for its
// own: only one recovering a receipt it wrote before it made its intents.
enum class TornIntent { Refuse, Claim };

// Whether intent bytes found are the owner's: exactly its bytes, or, claimed, a beginning of them.
bool intent_is_own(std::string_view found, std::string_view owner, TornIntent torn);

// Takes the lock `lock_name` under `<project_root>/.kiv/mutations/`, waiting
// for another writer's as lock_wait() says (creating `mutations` and the lock
// file when missing). An intent
// file of that lock is accepted only when `expected_intent` is given and the
// file holds those bytes (at most 512) as intent_is_own judges. Errors:
// InvalidInput "invalid mutation lock name"; RuleViolation for a `.kiv`,
// `mutations` or lock entry that is not a real directory or regular file;
// MutationConflict for a lock held elsewhere past the wait or a foreign
// pending intent;
// SourceUnavailable or Io otherwise.
core::Result<SourceLockGuard> check_source_lock(const std::filesystem::path& project_root,
                                                std::string_view lock_name,
                                                std::optional<std::string_view> expected_intent,
                                                TornIntent torn = TornIntent::Refuse);

// Whether another process (or another thread) holds the lock `lock_name` now: a look that takes
// nothing and makes nothing, for a reader telling a write still running from one left pending. A
// lock this thread holds, or one never taken (no lock file), is not held elsewhere.
bool lock_held_elsewhere(const std::filesystem::path& project_root, std::string_view lock_name);

// The lock "<source id>.lock" of one source, taken with no intent, so a batch
// left pending on that source refuses the write.
core::Result<SourceLockGuard> check_source_lock_named(const std::filesystem::path& project_root,
                                                      std::string_view source_id);

// Takes the named locks in the given (ascending) order with the batch's owner
// identity as intent. On the first failure every lock already taken is
// released and that failure returned.
core::Result<std::vector<SourceLockGuard>> acquire_source_locks(const std::filesystem::path& project_root,
                                                                const std::vector<std::string>& lock_names,
                                                                std::string_view owner_identity,
                                                                TornIntent torn);

}  // namespace kiv::runtime::mutation
