// Publishing a finished file under its name without ever replacing another,
// and finding the running program's own file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/errors.hpp"

namespace kiv::platform {

// Renames `from` below the open directory `from_directory` to `to` below
// `to_directory` (same file system) without ever replacing: an existing `to`
// fails with EEXIST. Where the file system lacks the no-replace rename, a
// hard link and the removal of `from` do the same. Returns the raw errno.
std::expected<void, int> rename_no_replace(int from_directory, const std::string& from, int to_directory,
                                           const std::string& to);

// Flushes everything written to the file system that holds `directory`
// (syncfs): one flush for many new files instead of one each. Io on failure.
core::Status flush_file_system(const std::filesystem::path& directory);

// The canonical path of the running executable (the kernel's own link to it). Io on failure.
core::Result<std::filesystem::path> running_executable_path();

}  // namespace kiv::platform
