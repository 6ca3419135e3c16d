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
#include "runtime/runtime_snapshot/restore_journal.hpp"
#include "runtime/runtime_snapshot/snapshot_files.hpp"
#include "runtime/runtime_snapshot/snapshot_records.hpp"

namespace kiv::runtime::runtime_snapshot {
namespace {

namespace fs = std::filesystem;

// What a restore or recovery writes in its own directory, each first as
// "<name>-<ULID>.tmp" there: the candidate database, its journal
// ("receipt.json", replaced through "receipt-<ULID>.tmp") and its marker
// (published from there into the state directory).
constexpr std::string_view kStagedInRestore[] = {"candidate.db", "receipt", "state.db-restore.pending"};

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

bool staged_in_restore(std::string_view name) {
  return std::ranges::any_of(kStagedInRestore,
                             [&](std::string_view file) { return staged_name_of(name, file); });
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

// The published rollback copies in the open `rollback` folder: regular files named as a database file.
std::vector<std::string> published_rollback(int rollback) {
  std::vector<std::string> names;
  for (std::string_view name : kDatabaseFiles) {
    struct stat st {};
    const std::string file(name);
    if (::fstatat(rollback, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      names.push_back(file);
  }
  return names;
}

// What the marker says is pending: nothing, the id it holds, or (a marker that
// cannot be read) that nothing can be told.
struct Pending {
  bool known = true;
  std::optional<std::string> id;
};

Pending pending_restore(const fs::path& state_directory) {
  core::Result<bool> marked = entry_exists(restore_marker(state_directory));
  if (!marked) return {.known = false};
  if (!*marked) return {};
  core::Result<std::string> id = read_restore_marker(state_directory);
  if (!id) return {.known = false};
  return {.id = std::move(*id)};
}

// Whether the restore `id`, which no marker names, never began: it has no
// journal, or one that is still "prepared". The marker is written after the
// journal and removed only after the "completed" one, so such a restore never
// became pending and its database was never touched. A journal that cannot be
// read tells nothing.
bool never_began(const fs::path& state_directory, const std::string& id) {
  core::Result<bool> journaled = entry_exists(restore_receipt_path(state_directory, id));
  if (!journaled) return false;
  if (!*journaled) return true;
  core::Result<RestoreJournal> journal = load_restore_journal(state_directory, id);
  return journal && journal->phase == kPhasePrepared;
}

}  // namespace

RestoreSweep sweep_restore_stagings(const fs::path& state_directory,
                                    const store::opening::RuntimeLease& lease) {
  RestoreSweep removed;
  if (!lease.held()) return removed;
  const fs::path restores = state_directory / "restores";
  const platform::UniqueFd folder(::open(restores.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return removed;
  const Pending pending = pending_restore(state_directory);
  for_each_name(folder.get(), [&](const char* id) {
    if (!core::ulid::is_valid(id)) return;
    const platform::UniqueFd restore = open_folder(folder.get(), id);
    if (!restore.valid()) return;
    remove_staged(restore.get(), restores / id, staged_in_restore, removed.stagings);
    const platform::UniqueFd rollback = open_folder(restore.get(), "rollback");
    if (!rollback.valid()) return;
    const fs::path rollback_path = restores / id / "rollback";
    remove_staged(rollback.get(), rollback_path, staged_rollback, removed.stagings);
    if (!pending.known || pending.id == id) return;
    const std::vector<std::string> copies = published_rollback(rollback.get());
    if (copies.empty() || !never_began(state_directory, id)) return;
    for (const std::string& name : copies) {
      struct stat st {};
      if (::fstatat(rollback.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          ::unlinkat(rollback.get(), name.c_str(), 0) == 0)
        removed.rollbacks.push_back({rollback_path / name, static_cast<uint64_t>(st.st_size)});
    }
  });
  return removed;
}

}  // namespace kiv::runtime::runtime_snapshot
