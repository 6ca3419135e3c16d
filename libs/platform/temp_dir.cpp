#include "platform/temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/file_lock.hpp"
#include "platform/system_error.hpp"

namespace kiv::platform {
namespace {

constexpr std::string_view kOwnedPrefix = "kiv-";
constexpr size_t kUniqueChars = 6;  // mkdtemp's XXXXXX

// The pid a folder name "kiv-...<pid>.XXXXXX" carries. The dot tells these
// names from those of folders made otherwise ("kiv-...-XXXXXX").
std::optional<pid_t> owner_pid(std::string_view name) {
  if (!name.starts_with(kOwnedPrefix) || name.size() < kOwnedPrefix.size() + kUniqueChars + 2) return {};
  const std::string_view unique = name.substr(name.size() - kUniqueChars);
  for (char c : unique) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return {};
  }
  size_t end = name.size() - kUniqueChars - 1;
  if (name[end] != '.') return {};
  size_t start = end;
  while (start > kOwnedPrefix.size() && std::isdigit(static_cast<unsigned char>(name[start - 1]))) --start;
  if (start == end || end - start > 9) return {};
  pid_t pid = 0;
  for (size_t i = start; i < end; ++i) pid = pid * 10 + (name[i] - '0');
  if (pid <= 0) return {};
  return pid;
}

// Whether the open folder `fd` is still the one named `name` in `base`: a
// folder removed (and perhaps made again under its name) after it was opened
// is not.
bool still_named(int fd, int base, const char* name) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::fstatat(base, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Opens the folder `name` of `base` (not through a link) and takes its lock,
// or fails; the lock is of the folder that has that name now.
UniqueFd lock_folder(int base, const char* name) {
  UniqueFd fd(::openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || !try_lock_file(fd.get(), LockKind::Exclusive) || !still_named(fd.get(), base, name))
    return {};
  return fd;
}

// Whether the open folder `fd` holds the mark of a PrivateTempDir: a regular
// file (not a link) of this user's by that name.
bool marked(int fd, uid_t self) {
  const std::string mark(kPrivateFolderMark);
  struct stat st {};
  return ::fstatat(fd, mark.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_uid == self;
}

// The bytes of the regular files below the folder `path`, links not followed.
uint64_t bytes_below(const std::filesystem::path& path) noexcept {
  uint64_t bytes = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (!it->is_symlink(size_ec) && it->is_regular_file(size_ec)) {
      const uintmax_t size = it->file_size(size_ec);
      if (!size_ec) bytes += size;
    }
  }
  return bytes;
}

// The entries of the folder `path` but its mark; none when it cannot be listed.
std::optional<std::vector<std::filesystem::path>> unmarked_entries(
    const std::filesystem::path& path) noexcept {
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != kPrivateFolderMark) entries.push_back(it->path());
  if (ec) return std::nullopt;
  return entries;
}

// Removes the marked folder `path` with all it holds, its mark last: a
// process killed on the way, or a file that cannot go now, leaves the folder
// marked (for another sweep), or empty.
bool remove_marked_folder(const std::filesystem::path& path) noexcept {
  std::optional<std::vector<std::filesystem::path>> entries = unmarked_entries(path);
  if (!entries) return false;
  for (const std::filesystem::path& entry : *entries) {
    std::error_code ec;
    std::filesystem::remove_all(entry, ec);
  }
  entries = unmarked_entries(path);
  if (!entries || !entries->empty()) return false;
  std::error_code ec;
  std::filesystem::remove(path / kPrivateFolderMark, ec);
  return !ec && std::filesystem::remove(path, ec) && !ec;
}

}  // namespace

std::filesystem::path system_temp_directory() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : base;
}

std::vector<SweptEntry> sweep_abandoned_temp_dirs(const std::filesystem::path& base) noexcept {
  std::vector<SweptEntry> removed;
  DIR* listing = ::opendir(base.c_str());
  if (listing == nullptr) return removed;
  const int folder = ::dirfd(listing);
  const uid_t self = ::geteuid();
  while (const dirent* entry = ::readdir(listing)) {
    if (!owner_pid(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != self)
      continue;
    // The lock alone tells: an owner holds it for as long as the folder is in
    // use. The pid in the name may be a zombie's, or have gone to another
    // process since (or be another pid namespace's).
    const UniqueFd lock = lock_folder(folder, entry->d_name);
    if (!lock.valid()) continue;
    // Looked for under the lock, in the folder locked: an owner marks its
    // folder only while it holds the lock.
    if (!marked(lock.get(), self)) {
      // A maker's killed before it marked it, or a remover's killed after
      // the mark went, both empty; or anyone else's. Removed only as an
      // empty folder, which loses nothing.
      (void)::unlinkat(folder, entry->d_name, AT_REMOVEDIR);
      continue;
    }
    const std::filesystem::path path = base / entry->d_name;
    const uint64_t bytes = bytes_below(path);
    if (remove_marked_folder(path)) removed.push_back({path, bytes});
  }
  ::closedir(listing);
  return removed;
}

core::Result<PrivateTempDir> PrivateTempDir::create(std::string_view prefix) {
  const std::filesystem::path base = system_temp_directory();
  sweep_abandoned_temp_dirs(base);
  const std::string named = (base / std::string(prefix)).native() + std::to_string(::getpid()) + ".XXXXXX";
  // Until its lock is taken a new folder looks abandoned, and a sweep may take
  // it first (it is empty and unmarked): then it is made again under a new
  // name. A sweep removes only what it holds the lock of, so a folder that is
  // still ours once locked stays ours.
  constexpr int kAttempts = 16;
  int err = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string pattern = named;
    if (::mkdtemp(pattern.data()) == nullptr) return core::fail(io_error(pattern, errno));
    std::filesystem::path path(pattern);
    UniqueFd lock(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock.valid()) {
      err = errno;
      if (err == ENOENT) continue;
      return core::fail(io_error(pattern, err));
    }
    if (!try_lock_file(lock.get(), LockKind::Exclusive)) {
      err = errno;
      if (err == EWOULDBLOCK) continue;  // a sweep holds it, and removes it
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      return core::fail(io_error(pattern, err));
    }
    struct stat held {};
    if (::fstat(lock.get(), &held) != 0) return core::fail(io_error(pattern, errno));
    struct stat now {};
    if (::lstat(pattern.c_str(), &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino) {
      err = ENOENT;
      continue;
    }
    // Made at once, whole (it is empty), in the folder locked: a kill leaves
    // the folder marked, or empty.
    const std::string mark(kPrivateFolderMark);
    const UniqueFd marking(
        ::openat(lock.get(), mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!marking.valid()) {
      err = errno;
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      return core::fail(io_error((path / mark).native(), err));
    }
    return PrivateTempDir(std::move(path), std::move(lock));
  }
  return core::fail(io_error(named, err));
}

PrivateTempDir::~PrivateTempDir() {
  remove();
}

PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}

PrivateTempDir& PrivateTempDir::operator=(PrivateTempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void PrivateTempDir::remove() noexcept {
  if (path_.empty()) return;
  (void)remove_marked_folder(path_);
  path_.clear();
  lock_.reset();
}

}  // namespace kiv::platform
