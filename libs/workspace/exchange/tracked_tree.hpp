// The tracked file list: `project.track` expanded into the files it names,
// never through a symbolic link and never into a Git history or KIV's runtime.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace kiv::workspace::exchange {

// At most this many tracked files (inclusive).
inline constexpr size_t kMaxTrackedFiles = 10000;

// The tracked paths of files under the root, without duplicates, in ascending byte order.
core::Result<std::vector<std::string>> expand_track(const std::filesystem::path& root,
                                                    const std::vector<std::string>& track);
// Adds the files below `directory` to `files` (unsorted).
core::Status walk_tree(const std::filesystem::path& root, const std::filesystem::path& directory,
                       std::vector<std::string>& files);

}  // namespace kiv::workspace::exchange
