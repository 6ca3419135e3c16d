/*
 * Opens a regular file to lock and takes flock locks on its descriptor, without blocking or by
 * polling up to a time limit. The lock belongs to the open file description, so a second open in
 * the same process competes for it.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/files.hpp"
#include "platform/system_error.hpp"

namespace kiv::platform {

core::Result<UniqueFd> open_lock_file(const std::filesystem::path& path, std::string_view not_regular) {
  const auto refused = [&] { return core::fail(core::Error::rule_violation(std::string(not_regular))); };
  // A path whose metadata cannot be read (not created yet) is left to the open.
  auto kind = file_kind_no_follow(path);
  if (kind && (*kind == FileKind::Directory || *kind == FileKind::Symlink)) return refused();
  auto opened = open_no_follow(path, O_RDWR | O_CREAT | O_NONBLOCK, 0666);
  if (!opened) {
    if (errno == ELOOP || errno == EISDIR) return refused();
    return core::fail(io_error({}, errno));
  }
  UniqueFd fd = std::move(*opened);
  KIV_TRY_ASSIGN(FileKind opened_kind, descriptor_kind(fd.get()));
  // A FIFO or device passes the check by path and is refused here, on the descriptor actually
  // opened.
  if (opened_kind != FileKind::Regular) return refused();
  return fd;
}

bool try_lock_file(int fd, LockKind kind) noexcept {
  const int op = (kind == LockKind::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool lock_file_within(int fd, LockKind kind, std::chrono::milliseconds interval,
                      std::chrono::milliseconds give_up_after) noexcept {
  const auto started = std::chrono::steady_clock::now();
  while (!try_lock_file(fd, kind)) {
    // Only contention is retried, told by the errno try_lock_file left. With interval 50 ms and
    // limit 120 ms, tries fall near 0, 50, 100 and 150 ms.
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() - started >= give_up_after) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

void unlock_file(int fd) noexcept {
  (void)::flock(fd, LOCK_UN);
}

}  // namespace kiv::platform
