// The steps a registered-file read and an artifact import share: the project
// root still where it was registered, a named file inside it or an authorized root,
// and a whole read of an open regular file that proves the file did not
// change meanwhile. Each caller gives its own messages.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"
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

// Every byte of an open regular file whose metadata was read as `before`, at
// most `limit` of them: InvalidInput `grew` when more arrive, SourceConflict
// `changed` when the bytes read, the size before and after or the last-write
// time disagree.
core::Result<std::string> read_unchanged(int fd, const std::string& label, const struct stat& before,
                                         uint64_t limit, std::string_view grew, std::string_view changed);

}  // namespace kiv::runtime::artifact::internal
