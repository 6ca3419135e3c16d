// Whole-file advisory locks that never wait.
//
// These are flock(2) locks: they belong to the open file description, so two
// descriptors opened separately on one file conflict even inside one process,
// and they vanish when the last descriptor of that description closes.
// Classic fcntl record locks are deliberately not used: they never conflict
// between descriptors of the same process and are dropped when any descriptor
// of the file is closed.
#pragma once

namespace kiv::platform {

enum class LockKind { Shared, Exclusive };

// Takes the lock at once or not at all. Returns false when it cannot be had now
// (held elsewhere in a conflicting kind, or any other failure; errno tells which).
bool try_lock_file(int fd, LockKind kind) noexcept;

// Drops the lock; a failure is ignored since closing the descriptor drops it as well.
void unlock_file(int fd) noexcept;

}  // namespace kiv::platform
