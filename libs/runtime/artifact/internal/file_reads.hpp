// The steps a registered-file read and an artifact import share: the project
// root still where it was registered, a named file inside it or an authorized root,
// and a whole read of a regular file that proves the file did not change
// meanwhile. Each caller gives its own messages.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "platform/regular_file.hpp"
#include "platform/unique_fd.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::artifact::internal {

// `path` canonicalized (links followed); Io naming the path when it does not resolve.
core::Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The project's stored root, which must still canonicalize to itself;
// SourceConflict "project root moved since registration" otherwise.
core::Result<std::filesystem::path> registered_project_root(store::opening::StoreHandle& store,
                                                            const std::string& project_id);

// A locator or path resolved against the root (an absolute one stands for itself).
std::filesystem::path resolve_against(const std::filesystem::path& root, std::string_view given);

// The file a caller named (`given`: absolute, or relative to the canonical
// `root`), canonical, once it is shown to lie under the root or an authorized
// root of the project's manifest. It is judged by its form first, made normal
// as written, before anything on disk is looked at for it; then by where its
// links lead, whether or not the file they reach exists. Every refusal is
// RuleViolation `refusal` naming the path as given, the same for a file that
// exists and one that does not, and the Io error of a path that does not
// resolve names the path as given too: neither shows where the project lies.
// A manifest that cannot be loaded refuses with its own error.
core::Result<std::filesystem::path> contained_file(const std::filesystem::path& root, std::string_view given,
                                                   std::string_view refusal);

// A named file, ready to be read whole. The store's own files are never
// opened by this process, whose close of a descriptor of one would release
// SQLite's locks on it (store/opening/store_files.hpp): one of them is read
// by a child process, and its metadata is read by stat(2) on its path.
class NamedFile {
 public:
  // The canonical `file` opened exactly (source::access::open_exact_file,
  // messages naming `label`), or only its path kept where it is one of the
  // files of the project's store at `root`.
  static core::Result<NamedFile> open(const std::filesystem::path& root, const std::filesystem::path& file,
                                      std::string_view label);
  // The file's metadata: fstat(2) of the open file, or stat(2) of the path; Io naming the label.
  core::Status metadata(struct stat& st) const;
  // At most `limit` bytes, read as platform::read_regular_descriptor reads an open file.
  core::Result<platform::FileRead<std::string>> read(uint64_t limit) const;

 private:
  NamedFile(std::filesystem::path path, std::string label, platform::UniqueFd fd)
      : path_(std::move(path)), label_(std::move(label)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  std::string label_;
  platform::UniqueFd fd_;  // none for one of the store's files
};

// Every byte of a regular file whose metadata was read as `before`, at
// most `limit` of them: InvalidInput `grew` when more arrive, SourceConflict
// `changed` when the bytes read, the size before and after or the last-write
// time disagree.
core::Result<std::string> read_unchanged(const NamedFile& file, const std::string& label,
                                         const struct stat& before, uint64_t limit, std::string_view grew,
                                         std::string_view changed);

}  // namespace kiv::runtime::artifact::internal
