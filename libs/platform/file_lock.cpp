#include "platform/file_lock.hpp"

#include <sys/file.h>

#include <cerrno>

namespace kiv::platform {

bool try_lock_file(int fd, LockKind kind) noexcept {
  const int op = (kind == LockKind::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void unlock_file(int fd) noexcept {
  (void)::flock(fd, LOCK_UN);
}

}  // namespace kiv::platform
