// The steps a registered-file read and an artifact import share: the project
// root still where it was registered, a file inside it or an authorized root,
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

// `file` (canonical) lies under `root` or under an authorized root of the
// project's manifest that still resolves; RuleViolation `refusal` otherwise. A
// manifest that cannot be loaded refuses with its own error.
core::Status check_within_roots(const std::filesystem::path& file, const std::filesystem::path& root,
                                std::string_view refusal);

// Every byte of an open regular file whose metadata was read as `before`, at
// most `limit` of them: InvalidInput `grew` when more arrive, SourceConflict
// `changed` when the bytes read, the size before and after or the last-write
// time disagree.
core::Result<std::string> read_unchanged(int fd, const std::string& label, const struct stat& before,
                                         uint64_t limit, std::string_view grew, std::string_view changed);

}  // namespace kiv::runtime::artifact::internal
