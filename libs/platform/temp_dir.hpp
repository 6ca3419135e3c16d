// A private temporary directory (mode 0700), removed with its content when the
// owner goes away. Store snapshots are copied into one, so no other local user
// can read them.
//
// A process killed while it holds one cannot remove it, and such a folder can
// hold a copy of a whole store. So each folder is locked by its owner for its
// life (its name also carries the owner's pid, for a person to read), and is
// marked as this program's by an empty file (kPrivateFolderMark) made in it
// under that lock before anything else goes in. Creating a new one first
// sweeps the marked folders whose lock nobody holds, so what a killed command
// left goes with the next command that makes a private copy (and with the
// next write to a project, and the doctor, which sweep too). The lock alone
// tells that the owner is gone: a pid may be a zombie's or have gone to
// another process. The mark alone tells that a folder is this program's: the
// temporary directory is everyone's, and a folder of the user's may have a
// name of the same shape.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "platform/unique_fd.hpp"

namespace kiv::platform {

class PrivateTempDir {
 public:
  // Creates "<system temp dir>/<prefix><pid>.XXXXXX" with mkdtemp, locks it
  // and marks it, after sweeping the abandoned folders there; one that a
  // sweep took before it was locked is made again.
  static core::Result<PrivateTempDir> create(std::string_view prefix);

  PrivateTempDir() = default;
  ~PrivateTempDir();
  PrivateTempDir(PrivateTempDir&& other) noexcept;
  PrivateTempDir& operator=(PrivateTempDir&& other) noexcept;
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Removes the directory now; errors are ignored (nothing more can be done).
  void remove() noexcept;

 private:
  PrivateTempDir(std::filesystem::path path, UniqueFd lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  UniqueFd lock_;  // the folder itself, locked exclusively while this value owns it
};

// The folder private directories are made in: TMPDIR, else /tmp.
std::filesystem::path system_temp_directory();

// A folder or file that a sweep removed, and the bytes of the files it held.
struct SweptEntry {
  std::filesystem::path path;
  uint64_t bytes = 0;
  bool operator==(const SweptEntry&) const = default;
};

// The empty file that marks a folder made by PrivateTempDir, inside it: this
// name, a dash and the folder's inode number, so that a copy of the folder (a
// new inode) is not marked, while the folder moved within its file system
// still is.
inline constexpr std::string_view kPrivateFolderMark = ".kiv-private-temporary-folder";

// The mark's name in the folder `folder` as it is now (none when it cannot be
// looked at).
std::string private_folder_mark(const std::filesystem::path& folder);

// Removes from `base` every folder a PrivateTempDir made (its name starts
// with "kiv-" and ends with "<pid>.XXXXXX", it belongs to this user and holds
// the mark) whose owner is gone: no one holds its lock, whatever runs under
// that pid now. Each is first given a name only this program gives
// (".kiv-removed-" and its inode number), then emptied through the folder it
// locked, links never followed, and removed; a folder under such a name,
// which a remover killed on the way leaves, goes too. A folder of the first
// shape without the mark stays, even empty: it may be the user's (a maker
// killed before it marked its folder leaves one too, empty). Folders of
// running owners, and anything else, stay. Returns what it removed, in
// listing order; failures are ignored (a folder that cannot go now goes
// another time). It costs a listing of `base` when nothing is abandoned.
std::vector<SweptEntry> sweep_abandoned_temp_dirs(const std::filesystem::path& base) noexcept;

}  // namespace kiv::platform
