/*
 * Names go with a directory descriptor to openat-style system calls, so the parent's path is not
 * resolved again. A writer can create a file with create_file_at, hand its descriptor to
 * write_and_flush, then move the name into place with one of the renames. The no-replace rename
 * builds its fallback from entry_status and remove_file_at. The only shared state is an atomic
 * test hook.
 */
#include "platform/directory_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/files.hpp"
#include "platform/system_error.hpp"

namespace kiv::platform {
namespace {

std::atomic<void (*)()> file_creation_hook{nullptr};

}  // namespace

core::Result<std::optional<struct stat>> entry_status(int directory, const std::string& name) {
  struct stat st {};
  if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only ENOENT counts as absence; were EACCES treated so, a name that could not be checked
    // would pass for a free one.
    if (errno == ENOENT) return std::optional<struct stat>{};
    return core::fail(io_error_keeping_errno(name, errno));
  }
  return std::optional<struct stat>{st};
}

core::Result<UniqueFd> create_file_at(int directory, const std::string& name) {
  int fd;
  do {
    // O_EXCL fails with EEXIST on a taken name, even a dangling link, so success means this call
    // made the file.
    fd = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::fail(io_error_keeping_errno(name, errno));
  if (void (*hook)() = file_creation_hook.load(std::memory_order_relaxed)) hook();
  return UniqueFd(fd);
}

core::Result<std::vector<std::string>> entry_names_at(int directory) {
  // Opening "." anew gives a separate read offset, where a dup would share the caller's; closedir
  // ends only this descriptor.
  const int copy = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return core::fail(io_error("opendir", errno));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return core::fail(io_error("opendir", errno));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  return names;
}

core::Status write_and_flush(UniqueFd file, std::string_view bytes) {
  KIV_TRY(write_all(file.get(), bytes));
  KIV_TRY(fsync_fd(file.get()));
  // A close error after a successful fsync loses nothing that was flushed.
  file.reset();
  return {};
}

core::Status set_file_mode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return core::fail(io_error("fchmod", errno));
  return {};
}

core::Status rename_replacing_at(int directory, const std::string& from, const std::string& to) {
  if (::renameat(directory, from.c_str(), directory, to.c_str()) != 0)
    return core::fail(io_error_keeping_errno(to, errno));
  return {};
}

core::Status rename_no_replace_at(int from_directory, const std::string& from, int to_directory,
                                  const std::string& to) {
  if (::renameat2(from_directory, from.c_str(), to_directory, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL or ENOSYS can mean the flag is unsupported, so the fallback runs; EEXIST and the rest
  // are final.
  if (errno != EINVAL && errno != ENOSYS) return core::fail(io_error_keeping_errno(to, errno));
  KIV_TRY_ASSIGN(std::optional<struct stat> source, entry_status(from_directory, from));
  if (!source) return core::fail(io_error_keeping_errno(from, ENOENT));
  if (S_ISDIR(source->st_mode)) {
    KIV_TRY_ASSIGN(std::optional<struct stat> target, entry_status(to_directory, to));
    // A plain rename would replace an empty directory, hence the check; directories cannot be
    // hard-linked as files are below.
    if (target) return core::fail(io_error_keeping_errno(to, EEXIST));
    if (::renameat(from_directory, from.c_str(), to_directory, to.c_str()) != 0)
      return core::fail(io_error_keeping_errno(to, errno));
    return {};
  }
  // linkat itself fails with EEXIST on a taken name, so no check comes first; until the removal
  // both names lead to the file.
  if (::linkat(from_directory, from.c_str(), to_directory, to.c_str(), 0) != 0)
    return core::fail(io_error_keeping_errno(to, errno));
  return remove_file_at(from_directory, from);
}

core::Status remove_file_at(int directory, const std::string& name) {
  if (::unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT)
    return core::fail(io_error_keeping_errno(name, errno));
  return {};
}

core::Status make_directory_at(int directory, const std::string& name) {
  if (::mkdirat(directory, name.c_str(), 0777) != 0) return core::fail(io_error_keeping_errno(name, errno));
  return {};
}

void set_file_creation_hook_for_testing(void (*hook)()) {
  file_creation_hook.store(hook);
}

}  // namespace kiv::platform
