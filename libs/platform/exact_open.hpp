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
#include <optional>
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

// The file at `path` for reading as open_child_file opens it, in one call
// with the kernel refusing a link in any component; only for an absolute
// path without "..". Nothing on any failure: the caller then opens the
// parent exactly and the file below it, and reports what that walk reports.
std::optional<UniqueFd> open_file_refusing_links(const std::string& path);

}  // namespace kiv::platform
