#include "platform/temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/directory_files.hpp"
#include "platform/file_lock.hpp"
#include "platform/system_error.hpp"

namespace kiv::platform {
namespace {

constexpr std::string_view kOwnedPrefix = "kiv-";
constexpr size_t kUniqueChars = 6;  // mkdtemp's XXXXXX
constexpr std::string_view kRemovalPrefix = ".kiv-removed-";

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

// The mark's name in a folder of inode `inode`.
std::string mark_name(ino_t inode) {
  return fmt::format("{}-{}", kPrivateFolderMark, static_cast<uint64_t>(inode));
}

// The mark's name in the open folder `fd`; none when it cannot be looked at.
std::optional<std::string> mark_of(int fd) {
  struct stat folder {};
  if (::fstat(fd, &folder) != 0) return std::nullopt;
  return mark_name(folder.st_ino);
}

// Whether the open folder `fd` holds the mark of a PrivateTempDir: a regular
// file (not a link) of this user's by its name.
bool marked(int fd, uid_t self) {
  const std::optional<std::string> mark = mark_of(fd);
  struct stat st {};
  return mark && ::fstatat(fd, mark->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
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

// The names in the open folder `fd` but `kept`; none when it cannot be listed.
std::optional<std::vector<std::string>> names_in(int fd, std::string_view kept) noexcept {
  auto listed = entry_names_at(fd);
  if (!listed) return std::nullopt;
  std::erase_if(*listed,
                [&](const std::string& name) { return name == "." || name == ".." || name == kept; });
  return std::move(*listed);
}

// Empties the open folder `fd` of everything but `kept`, through descriptors
// alone: a link is removed, never followed, and a folder below is opened
// without following one, so a path changed meanwhile cannot lead elsewhere.
// Folders deeper than `depth` stay. Whether it is empty but `kept` now.
bool empty_folder(int fd, std::string_view kept, int depth) noexcept {
  std::optional<std::vector<std::string>> names = names_in(fd, kept);
  if (!names) return false;
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth == 0) continue;
      const UniqueFd below(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!below.valid() || !empty_folder(below.get(), {}, depth - 1)) continue;
      (void)::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    } else {
      (void)::unlinkat(fd, name.c_str(), 0);
    }
  }
  names = names_in(fd, kept);
  return names && names->empty();
}

// The name a folder of inode `inode` is given while it is removed: one that
// only this program gives, as no one else names a folder for its own inode.
std::string removal_name(ino_t inode) {
  return fmt::format("{}{}", kRemovalPrefix, static_cast<uint64_t>(inode));
}

// Whether the folder `name` of `base` (its status `st`) is one given its
// removal name, which a remover killed on the way leaves.
bool under_removal(std::string_view name, const struct stat& st) {
  return name.starts_with(kRemovalPrefix) && S_ISDIR(st.st_mode) && name == removal_name(st.st_ino);
}

// Removes the folder `name` of `base`, open as `fd` (locked, and marked, or
// under its removal name), with all it holds. It is given its removal name
// first, so that a process killed on the way, or a file that cannot go now,
// leaves a folder that is still known to be this program's (for another
// sweep): marked, or under that name.
bool remove_own_folder(int base, const char* name, int fd) noexcept {
  constexpr int kDepth = 64;  // far below what the program makes; a deeper tree is not its own
  struct stat held {};
  if (::fstat(fd, &held) != 0) return false;
  const std::string removing = removal_name(held.st_ino);
  if (name != removing) {
    if (!still_named(fd, base, name) ||
        ::renameat2(base, name, base, removing.c_str(), RENAME_NOREPLACE) != 0)
      return false;
  }
  return empty_folder(fd, {}, kDepth) && still_named(fd, base, removing.c_str()) &&
         ::unlinkat(base, removing.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

std::string private_folder_mark(const std::filesystem::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? mark_name(st.st_ino) : std::string();
}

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
    const std::string_view name = entry->d_name;
    const bool shaped = owner_pid(name).has_value();
    if (!shaped && !name.starts_with(kRemovalPrefix)) continue;
    struct stat st {};
    if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != self)
      continue;
    if (!shaped) {
      // What a remover killed on the way left; its name says it is this program's.
      if (!under_removal(name, st)) continue;
      const UniqueFd open(::openat(folder, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!open.valid() || !still_named(open.get(), folder, entry->d_name)) continue;
      const std::filesystem::path path = base / entry->d_name;
      const uint64_t bytes = bytes_below(path);
      if (remove_own_folder(folder, entry->d_name, open.get())) removed.push_back({path, bytes});
      continue;
    }
    // The lock alone tells: an owner holds it for as long as the folder is in
    // use. The pid in the name may be a zombie's, or have gone to another
    // process since (or be another pid namespace's).
    const UniqueFd lock = lock_folder(folder, entry->d_name);
    if (!lock.valid()) continue;
    // Looked for under the lock, in the folder locked: an owner marks its
    // folder only while it holds the lock.
    // An unmarked one may be anyone's, empty or not: it stays.
    if (!marked(lock.get(), self)) continue;
    const std::filesystem::path path = base / entry->d_name;
    const uint64_t bytes = bytes_below(path);
    if (remove_own_folder(folder, entry->d_name, lock.get())) removed.push_back({path, bytes});
  }
  ::closedir(listing);
  return removed;
}

core::Result<PrivateTempDir> PrivateTempDir::create(std::string_view prefix) {
  const std::filesystem::path base = system_temp_directory();
  sweep_abandoned_temp_dirs(base);
  const std::string named = (base / std::string(prefix)).native() + std::to_string(::getpid()) + ".XXXXXX";
  // A sweep may hold a new folder's lock for a moment before its maker takes
  // it: it finds the folder unmarked and leaves it, and the maker waits for
  // the lock. A sweep removes only what it holds the lock of and finds
  // marked, so a folder that is still ours once locked stays ours.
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
    // A sweep that holds it finds it unmarked and lets it go at once.
    if (!lock_file_within(lock.get(), LockKind::Exclusive, std::chrono::milliseconds(1),
                          std::chrono::seconds(1))) {
      err = errno;
      if (err == EWOULDBLOCK) continue;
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
    const std::string mark = mark_name(held.st_ino);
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
  const UniqueFd base(::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (base.valid() && lock_.valid())
    (void)remove_own_folder(base.get(), path_.filename().c_str(), lock_.get());
  path_.clear();
  lock_.reset();
}

}  // namespace kiv::platform
