/*
 * Gives up a held lease once: the descriptor becomes -1, so repeating it does nothing.
 */
#include "store/opening/runtime_lease.hpp"

#include <sys/file.h>
#include <unistd.h>

namespace kiv::store::opening {

void RuntimeLease::release() noexcept {
  if (fd_ < 0) return;
  (void)::flock(fd_, LOCK_UN);
  (void)::close(fd_);
  fd_ = -1;
}

}  // namespace kiv::store::opening
