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

// "{name}.{pid}.ThreadId({n}).tmp" beside the target; n numbers this process's threads.
std::filesystem::path temporary_path(const std::filesystem::path& target);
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

// Reads an open descriptor to its end, failing past `limit` bytes (the count read so far then in `*over`).
core::Result<std::string> read_descriptor(int fd, const std::filesystem::path& shown, uint64_t limit,
                                          uint64_t* over = nullptr);

struct FolderEntry {
  std::string name;
  // Read without following a link.
  platform::FileKind kind = platform::FileKind::Other;
};
// The entries of an open folder except "." and "..", in the order the system lists them.
core::Result<std::vector<FolderEntry>> list_folder_entries(int dir_fd, const std::filesystem::path& shown);

// The whole file following links, none when it does not exist: for files
// the exchange owns outright (its configuration and state).
core::Result<std::optional<std::string>> read_owned_file(const std::filesystem::path& file);

}  // namespace kiv::workspace::backend
