#include "platform/publish.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/system_error.hpp"

// glibc declares it in <stdio.h>; older headers lack it, the kernel's value is fixed.
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace kiv::platform {

std::expected<void, int> rename_no_replace(int from_directory, const std::string& from, int to_directory,
                                           const std::string& to) {
  if (::syscall(SYS_renameat2, from_directory, from.c_str(), to_directory, to.c_str(), RENAME_NOREPLACE) == 0)
    return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
  if (::linkat(from_directory, from.c_str(), to_directory, to.c_str(), 0) != 0) return std::unexpected(errno);
  if (::unlinkat(from_directory, from.c_str(), 0) != 0) return std::unexpected(errno);
  return {};
}

core::Status flush_file_system(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::fail(io_error(directory.native(), errno));
  const int flushed = ::syncfs(fd);
  const int err = errno;
  ::close(fd);
  if (flushed != 0) return core::fail(io_error(directory.native(), err));
  return {};
}

core::Result<std::filesystem::path> running_executable_path() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return core::fail(io_error("/proc/self/exe", ec.value()));
  return path;
}

}  // namespace kiv::platform
