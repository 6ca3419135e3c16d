#include "store/opening/runtime_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"

namespace kiv::store::opening {
namespace {

constexpr std::string_view kLeaseNotRegular = "runtime lease must be a regular file";

struct PathParts {
  std::optional<char> drive;
  bool rooted = false;
  std::vector<std::string_view> components;
  bool operator==(const PathParts&) const = default;
};

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

PathParts split_path(std::string_view text) {
  PathParts parts;
  if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]))) {
    parts.drive = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    text.remove_prefix(2);
  }
  parts.rooted = !text.empty() && is_separator(text.front());
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && !is_separator(text[j])) ++j;
    std::string_view component = text.substr(i, j - i);
    if (!component.empty() && component != ".") parts.components.push_back(component);
    i = j + 1;
  }
  return parts;
}

}  // namespace

std::filesystem::path database_sidecar_path(const std::filesystem::path& database, std::string_view suffix) {
  std::string text = database.native();
  text.append(suffix);
  return std::filesystem::path(std::move(text));
}

bool database_path_unreachable(int err) {
  return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EACCES || err == ENAMETOOLONG;
}

core::Result<std::optional<platform::FileKind>> companion_kind(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (database_path_unreachable(err)) return std::optional<platform::FileKind>{};
    return core::fail(platform::io_error({}, err));
  }
  if (S_ISDIR(st.st_mode)) return std::optional(platform::FileKind::Directory);
  if (S_ISLNK(st.st_mode)) return std::optional(platform::FileKind::Symlink);
  if (S_ISREG(st.st_mode)) return std::optional(platform::FileKind::Regular);
  return std::optional(platform::FileKind::Other);
}

std::filesystem::path lease_owner_path(const std::filesystem::path& database) {
  // Links, "." and ".." resolved where the path exists: a store not created
  // yet is named by its resolved folder and its own file name.
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(database, ec);
  return ec || resolved.empty() ? database : resolved;
}

std::filesystem::path restore_marker_path(const std::filesystem::path& database) {
  return database_sidecar_path(database, kRestorePendingSuffix);
}

core::Result<bool> restore_pending_exists(const std::filesystem::path& database) {
  KIV_TRY_ASSIGN(auto kind, companion_kind(restore_marker_path(database)));
  return kind.has_value();
}

core::Result<std::optional<RuntimeLease>> acquire_runtime_lease(const std::filesystem::path& database,
                                                                bool write_mode, bool exclusive) {
  // One lease per store file, however its path is spelled.
  const std::filesystem::path lease_path =
      database_sidecar_path(lease_owner_path(database), kRuntimeLeaseSuffix);
  KIV_TRY_ASSIGN(auto kind, companion_kind(lease_path));
  if (kind == platform::FileKind::Directory || kind == platform::FileKind::Symlink) {
    return core::fail(core::Error::rule_violation(std::string(kLeaseNotRegular)));
  }
  if (!kind && !write_mode) return std::optional<RuntimeLease>{};

  // O_NONBLOCK keeps a FIFO planted in the lease's place from stalling the open;
  // O_NOFOLLOW closes the window in which a link could replace the file.
  const int flags = (write_mode ? O_RDWR | O_CREAT : O_RDONLY) | O_NONBLOCK;
  auto opened = platform::open_no_follow(lease_path, flags, 0666);
  if (!opened) {
    if (errno == ELOOP || errno == EISDIR)
      return core::fail(core::Error::rule_violation(std::string(kLeaseNotRegular)));
    return core::fail(platform::io_error({}, errno));
  }
  platform::UniqueFd fd = std::move(*opened);
  KIV_TRY_ASSIGN(platform::FileKind opened_kind, platform::descriptor_kind(fd.get()));
  if (opened_kind != platform::FileKind::Regular) {
    return core::fail(core::Error::rule_violation(std::string(kLeaseNotRegular)));
  }
  if (!platform::try_lock_file(fd.get(),
                               exclusive ? platform::LockKind::Exclusive : platform::LockKind::Shared)) {
    return core::fail(core::Error::storage(std::string(kRuntimeInUseMessage)));
  }
  return std::optional<RuntimeLease>(std::in_place, database.native(), fd.release());
}

core::Status refuse_while_lease_held_exclusively(const std::filesystem::path& database) {
  // A shared lock taken and dropped at once: only an exclusive holder refuses
  // it. A lease file that cannot be locked for another reason says nothing here.
  auto lease = acquire_runtime_lease(database, false, false);
  if (!lease && lease.error().kind == core::ErrorKind::Storage && lease.error().text == kRuntimeInUseMessage)
    return core::fail(lease.error());
  return {};
}

core::Result<std::optional<RuntimeLease>> check_runtime_restore(const std::filesystem::path& database,
                                                                bool write_mode) {
  KIV_TRY_ASSIGN(bool pending, restore_pending_exists(database));
  if (pending) {
    // A restore that is running holds the lease: that is the busy answer, not
    // a call to recover a restore that has not stopped.
    KIV_TRY(refuse_while_lease_held_exclusively(database));
    return core::fail(core::Error::storage(
        "runtime restore is pending; inspect runtime restore-status and recover before opening KIV"));
  }
  KIV_TRY_ASSIGN(std::optional<RuntimeLease> lease, acquire_runtime_lease(database, write_mode, false));
  // Checked again under the lease: a restore that began between the first test
  // and the lock must not find this opening running.
  KIV_TRY_ASSIGN(bool started, restore_pending_exists(database));
  if (started) {
    return core::fail(
        core::Error::storage("runtime restore started while opening KIV; retry after recovery"));
  }
  return lease;
}

core::Result<std::optional<RuntimeLease>> check_runtime_restore_for_held_read(
    const std::filesystem::path& database) {
  const std::filesystem::path lease_path =
      database_sidecar_path(lease_owner_path(database), kRuntimeLeaseSuffix);
  KIV_TRY_ASSIGN(auto kind, companion_kind(lease_path));
  std::filesystem::path folder = lease_path.parent_path();
  if (folder.empty()) folder = ".";
  const bool create = !kind && ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0;
  return check_runtime_restore(database, create);
}

core::Result<RuntimeLease> probe_runtime_lease(const std::filesystem::path& database) {
  KIV_TRY_ASSIGN(std::optional<RuntimeLease> lease, acquire_runtime_lease(database, true, true));
  if (!lease) return core::fail(core::Error::storage("runtime lease unavailable"));
  return std::move(*lease);
}

core::Status same_database_path(const RuntimeLease& lease, const std::filesystem::path& database) {
  if (split_path(lease.database_path()) == split_path(database.native())) return {};
  return core::fail(core::Error::rule_violation("runtime lease belongs to another database"));
}

}  // namespace kiv::store::opening
