/*
 * Thin wrappers around POSIX file calls that turn a failed call into an Io error carrying its
 * errno. The openers stack: create_new_file calls open_no_follow, which calls open_file, so one
 * place adds O_CLOEXEC and retries. The two path lookups and the descriptor lookup share one
 * mapping from mode bits to a kind. The flush helpers open the path themselves and let UniqueFd
 * close it.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/system_error.hpp"

namespace kiv::platform {
namespace {

// Sockets, FIFOs and devices all become Other. Symlink cannot come out after stat, which has
// already followed the link.
FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::Symlink;
  return FileKind::Other;
}

}  // namespace

core::Result<std::optional<FileKind>> file_kind_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as absence; a path below a regular file gives ENOTDIR and stays an error.
    if (errno == ENOENT) return std::optional<FileKind>{};
    return core::fail(io_error(path.native(), errno));
  }
  return std::optional<FileKind>{kind_of(st.st_mode)};
}

core::Result<std::optional<FileKind>> file_kind(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A link whose target is missing also ends here, so it reads as nothing there, while
    // file_kind_no_follow reports Symlink for it.
    if (errno == ENOENT) return std::optional<FileKind>{};
    return core::fail(io_error(path.native(), errno));
  }
  return std::optional<FileKind>{kind_of(st.st_mode)};
}

core::Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Building the error may itself change errno, so the value is saved first and put back for the
    // caller.
    const int err = errno;
    core::Error error = io_error(path.native(), err);
    errno = err;
    return core::fail(std::move(error));
  }
  return UniqueFd(fd);
}

core::Result<UniqueFd> open_no_follow(const std::filesystem::path& path, int flags, mode_t mode) {
  return open_file(path, flags | O_NOFOLLOW, mode);
}

core::Result<UniqueFd> create_new_file(const std::filesystem::path& path, mode_t mode) {
  return open_no_follow(path, O_WRONLY | O_CREAT | O_EXCL, mode);
}

core::Result<FileKind> descriptor_kind(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::fail(io_error("fstat", errno));
  return kind_of(st.st_mode);
}

core::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(io_error("write", errno));
    }
    // write may take only part of the bytes; the loop goes on with what is left.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Status fsync_fd(int fd) {
  if (::fsync(fd) != 0) return core::fail(io_error("fsync", errno));
  return {};
}

core::Status fsync_directory(const std::filesystem::path& dir) {
  // The parent path of a bare file name is empty, and that means the current directory.
  KIV_TRY_ASSIGN(UniqueFd fd,
                 open_file(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY));
  return fsync_fd(fd.get());
}

core::Status fsync_file(const std::filesystem::path& path) {
  KIV_TRY_ASSIGN(UniqueFd fd, open_no_follow(path, O_WRONLY));
  return fsync_fd(fd.get());
}

}  // namespace kiv::platform
