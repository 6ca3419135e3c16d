// Whole-file advisory locks that never wait.
//
// These are flock(2) locks: they belong to the open file description, so two
// descriptors opened separately on one file conflict even inside one process,
// and they vanish when the last descriptor of that description closes.
// Classic fcntl record locks are deliberately not used: they never conflict
// between descriptors of the same process and are dropped when any descriptor
// of the file is closed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "core/errors.hpp"
#include "platform/unique_fd.hpp"

namespace kiv::platform {

// The lock file at `path` opened for reading and writing, created when
// missing: never through a final link, and never stalled by a FIFO planted in
// its place. RuleViolation `not_regular` for a link, a directory or anything
// else that is not a regular file; Io otherwise.
core::Result<UniqueFd> open_lock_file(const std::filesystem::path& path, std::string_view not_regular);

enum class LockKind { Shared, Exclusive };

// Takes the lock at once or not at all. Returns false when it cannot be had now
// (held elsewhere in a conflicting kind, or any other failure; errno tells which).
bool try_lock_file(int fd, LockKind kind) noexcept;

// try_lock_file again every `interval` until it succeeds or `give_up_after`
// has passed: false then with errno EWOULDBLOCK, or at once on any other failure.
bool lock_file_within(int fd, LockKind kind, std::chrono::milliseconds interval,
                      std::chrono::milliseconds give_up_after) noexcept;

// Drops the lock; a failure is ignored since closing the descriptor drops it as well.
void unlock_file(int fd) noexcept;

}  // namespace kiv::platform
