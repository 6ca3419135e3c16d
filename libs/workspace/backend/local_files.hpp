// The exchange's only ways to touch files on this machine: tracked paths
// resolved with every component examined and no symbolic link followed, reads
// within the object size limit, pull destinations prepared one directory at a
// time, and atomic writes through a temporary file beside the target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "platform/files.hpp"

namespace kiv::workspace::backend {

// The largest object, and so the largest tracked file, in bytes (inclusive).
inline constexpr uint64_t kMaxObjectBytes = 67108864;

// The root joined with a tracked path, after checking that no existing part
// of it is a symbolic link and every existing parent is a directory.
core::Result<std::filesystem::path> resolve_tracked_path(const std::filesystem::path& root,
                                                         std::string_view path);
// The bytes of a regular file that is no link, at most kMaxObjectBytes.
core::Result<std::string> read_tracked_file(const std::filesystem::path& file);
// As read_tracked_file; none when nothing or a directory stands there.
core::Result<std::optional<std::string>> read_tracked_file_if_present(const std::filesystem::path& file);
// The root joined with a tracked path, its missing parents created one level
// at a time and each re-checked, so a link planted meanwhile is refused.
core::Result<std::filesystem::path> prepare_destination_path(const std::filesystem::path& root,
                                                             std::string_view path);

// The temporary file every write of the exchange stages beside its target:
// ".{name}.{machine}.{pid}.{n}.kiv-tmp", n numbering this process's threads and
// machine the first 8 hex digits of the SHA-256 of this machine's host name.
// The leading dot keeps it out of store listings, the fixed ending out of the
// tracked walk, so a file a killed writer left behind is never published; the
// machine and the process tell a later exchange whose it is.
std::filesystem::path temporary_path(const std::filesystem::path& target);

struct StagedName {
  // The file name of the target it was staged for.
  std::string target;
  std::string machine;
  int64_t pid = 0;
  uint64_t thread = 0;
};
// The parts of a staged file's name, none for any other name.
std::optional<StagedName> parse_staged_name(std::string_view name);
inline bool is_staged_name(std::string_view name) {
  return parse_staged_name(name).has_value();
}
// Removes the files in the open folder that this machine's writers staged and
// that no running process owns any more: what a killed write left behind. Best
// effort, it never fails; returns how many it removed.
size_t remove_stale_staged(int folder);
// The same for a folder given by path, not followed when it is a link; a missing folder holds none.
size_t remove_stale_staged_in(const std::filesystem::path& folder);
// The same in every folder the tracked paths `track` cover below `root` (a
// tracked file's folder, a tracked folder and every folder below it, never
// through a link, never into a Git history or KIV's runtime), so that every
// exchange of this machine clears what its killed ones left there.
size_t remove_stale_staged_in_track(const std::filesystem::path& root, const std::vector<std::string>& track);
// Writes the bytes to the target's temporary file and, when `flush` is set,
// flushes them to disk; the target is untouched. Returns the temporary file's path.
core::Result<std::filesystem::path> stage_file(const std::filesystem::path& target, std::string_view bytes,
                                               bool flush = true);
// Flushes every file system that holds one of the folders: one flush for a
// batch of files costs far less than one per file.
core::Status flush_file_systems(const std::vector<std::filesystem::path>& folders);
// The same for open folders; `shown` names them in a failure.
core::Status flush_file_systems_of(const std::vector<int>& folders, const std::filesystem::path& shown);
// Moves a staged file over its target (the folder is flushed by the caller).
core::Status commit_staged(const std::filesystem::path& staged, const std::filesystem::path& target);
// stage_file, commit_staged, then the folder flushed: readers see the old or
// the new content, never a part. A failure leaves the temporary file.
core::Status write_file_atomically(const std::filesystem::path& file, std::string_view bytes);

// Reads an open regular file to its end, failing past `limit` bytes or on anything else (a FIFO, a device,
// a directory), through the one bounded reader (platform/regular_file.hpp).
core::Result<std::string> read_descriptor(int fd, const std::filesystem::path& shown, uint64_t limit);

struct FolderEntry {
  std::string name;
  // Read without following a link.
  platform::FileKind kind = platform::FileKind::Other;
};
// The entries of an open folder except "." and "..", in the order the system lists them.
core::Result<std::vector<FolderEntry>> list_folder_entries(int dir_fd, const std::filesystem::path& shown);

// The whole file following links, none when it does not exist: for files
// the exchange owns outright (its configuration and state). A regular file of
// at most kMaxObjectBytes, read by the one bounded reader.
core::Result<std::optional<std::string>> read_owned_file(const std::filesystem::path& file);

}  // namespace kiv::workspace::backend
