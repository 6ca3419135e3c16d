// Opening a file or directory exactly where its absolute path says: from the
// file system root one component at a time, each relative to the directory
// opened before it, never following a symbolic link and never through "..".
// A link swapped into the path at any point makes the open fail instead of
// leading elsewhere, so a path checked against an allowed place stays there.
//
// These calls report raw system error numbers; the layers above turn them into
// their own messages.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/unique_fd.hpp"

namespace kiv::platform {

struct ExactOpenFailure {
  enum class Kind {
    // The path is relative or holds a ".." component.
    NotAbsoluteOrParent,
    // The root or one component could not be opened; `err` says why
    // (ELOOP for a link, ENOTDIR for a file, ENOENT for nothing there).
    System,
  };
  Kind kind = Kind::System;
  int err = 0;
};

// The directory at `path` (absolute; "." components skipped, repeated
// separators ignored), opened for reading its entries.
std::expected<UniqueFd, ExactOpenFailure> open_exact_directory(const std::filesystem::path& path);

// One component below an open directory, as a directory, without following a link.
std::expected<UniqueFd, int> open_child_directory(int directory, const std::string& name);

// One component below an open directory, for reading, without following a link.
// Opened non-blocking so that a FIFO cannot hold the open; whether the result
// is a regular file is for the reader to check.
std::expected<UniqueFd, int> open_child_file(int directory, const std::string& name);

}  // namespace kiv::platform
