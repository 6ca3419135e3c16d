// The runtime lock: one exclusive file lock per project, lock folder and key,
// which serialises `kiv` processes that work on the same logical thing (two
// hook deliveries of one conversation, two `execution run` with one key).
// Every command runs in its own process, so the lock is a flock(2) lock on an
// empty file under `.kiv/<folder>/`; the kernel drops it when the handle is
// closed or its holder dies, so a crashed holder never leaves it taken.
#pragma once

#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "platform/unique_fd.hpp"

namespace kiv::runtime {

// The held lock; dropping it releases the lock.
class RuntimeLock {
 public:
  explicit RuntimeLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  platform::UniqueFd fd_;
};

// "<sha256 hex of key>.lock": the lock file's name. The key itself is never written.
std::string runtime_lock_file_name(std::string_view key);

// Waits, without a time limit, until the lock of `key` in `.kiv/<folder>` of
// the project named by `project` is held. `.kiv` must exist (its resolution
// errors pass through); the lock folder is created when missing. Errors:
// Storage "creating runtime lock directory: …", "opening runtime lock: …",
// "acquiring runtime lock: …" with the system's error text.
core::Result<RuntimeLock> acquire_runtime_lock(std::string_view project, std::string_view folder,
                                               std::string_view key);

}  // namespace kiv::runtime
