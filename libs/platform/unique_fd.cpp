/*
 * Swaps in a new descriptor after closing a non-negative old one.
 */
#include "platform/unique_fd.hpp"

#include <unistd.h>

namespace kiv::platform {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace kiv::platform
