// File operations the store and the programs rely on, with the safety rules
// built in: every descriptor is close-on-exec (a spawned git or execution
// worker must never inherit a lock or a store file), links are not followed
// where a path must name the file itself (files that must never be seen
// half-written are published through publish.hpp).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/errors.hpp"
#include "platform/unique_fd.hpp"

namespace kiv::platform {

enum class FileKind { Regular, Directory, Symlink, Other };

// The kind of the file at `path` without following a final link; nullopt when
// nothing exists there. Other failures are Io.
core::Result<std::optional<FileKind>> file_kind_no_follow(const std::filesystem::path& path);

// The kind of the file that `path` leads to, following links; nullopt when it does not exist.
core::Result<std::optional<FileKind>> file_kind(const std::filesystem::path& path);

// open(2) with O_CLOEXEC always added. Failures are Io naming the path; errno is
// left as open(2) set it so that callers can tell causes apart.
core::Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);

// open_file with O_NOFOLLOW added: a link in the final component fails (ELOOP).
core::Result<UniqueFd> open_no_follow(const std::filesystem::path& path, int flags, mode_t mode = 0666);

// Creates a new file that must not exist yet (never through a link).
core::Result<UniqueFd> create_new_file(const std::filesystem::path& path, mode_t mode = 0666);

// fstat kind of an open descriptor.
core::Result<FileKind> descriptor_kind(int fd);

core::Status write_all(int fd, std::string_view bytes);
core::Status fsync_fd(int fd);
// Opens the directory and flushes its entries (a rename becomes durable).
core::Status fsync_directory(const std::filesystem::path& dir);
// Opens an existing file for writing and flushes it to disk.
core::Status fsync_file(const std::filesystem::path& path);

}  // namespace kiv::platform
