#include "runtime/runtime_snapshot/restore_stagings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

#include "core/ulid.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/runtime_snapshot/snapshot_records.hpp"

namespace kiv::runtime::runtime_snapshot {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCandidate = "candidate.db";

// Whether `name` is "<published>-<ULID>.tmp", the temporary name a new file is written under.
bool staged_name_of(std::string_view name, std::string_view published) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr size_t kUlid = 26;
  if (name.size() != published.size() + 1 + kUlid + kSuffix.size() || !name.starts_with(published) ||
      name[published.size()] != '-' || !name.ends_with(kSuffix))
    return false;
  return core::ulid::is_valid(name.substr(published.size() + 1, kUlid));
}

bool staged_rollback(std::string_view name) {
  return std::ranges::any_of(kDatabaseFiles,
                             [&](std::string_view database) { return staged_name_of(name, database); });
}

bool staged_candidate(std::string_view name) {
  return staged_name_of(name, kCandidate);
}

// The folder `name` of the open folder `parent`, opened without following a link; invalid when there is none.
platform::UniqueFd open_folder(int parent, const char* name) {
  return platform::UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Calls `each` with every name of the open folder `folder` but "." and "..".
// The listing has a descriptor of its own, so `folder` stays open.
void for_each_name(int folder, const std::function<void(const char*)>& each) {
  platform::UniqueFd listed(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed.valid()) return;
  DIR* listing = ::fdopendir(listed.get());
  if (listing == nullptr) return;
  (void)listed.release();
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") each(entry->d_name);
  }
  ::closedir(listing);
}

// Removes the regular files of `folder` (at `path`) whose names `staged` accepts.
void remove_staged(int folder, const fs::path& path, bool (*staged)(std::string_view),
                   std::vector<platform::SweptEntry>& removed) {
  for_each_name(folder, [&](const char* name) {
    struct stat st {};
    if (!staged(name) || ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      return;
    if (::unlinkat(folder, name, 0) == 0) removed.push_back({path / name, static_cast<uint64_t>(st.st_size)});
  });
}

}  // namespace

std::vector<platform::SweptEntry> sweep_restore_stagings(const fs::path& state_directory,
                                                         const store::opening::RuntimeLease& lease) {
  std::vector<platform::SweptEntry> removed;
  if (!lease.held()) return removed;
  const fs::path restores = state_directory / "restores";
  const platform::UniqueFd folder(::open(restores.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return removed;
  for_each_name(folder.get(), [&](const char* id) {
    if (!core::ulid::is_valid(id)) return;
    const platform::UniqueFd restore = open_folder(folder.get(), id);
    if (!restore.valid()) return;
    remove_staged(restore.get(), restores / id, staged_candidate, removed);
    const platform::UniqueFd rollback = open_folder(restore.get(), "rollback");
    if (rollback.valid()) remove_staged(rollback.get(), restores / id / "rollback", staged_rollback, removed);
  });
  return removed;
}

}  // namespace kiv::runtime::runtime_snapshot
