// Reading project files: the capped read of an open file, which never holds
// more than its cap, and the two read paths built on it. `read_input_file`
// reads a file that a user named explicitly, following links (one of the
// store's own files by a child process: store/opening/store_files.hpp); `read_project_file`
// opens a file inside the project exactly (component by component from the
// root, no links, no ".."), so that a path checked against an allowed place
// cannot be redirected out of it. Both screen the bytes for secrets before
// returning them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "platform/regular_file.hpp"
#include "platform/unique_fd.hpp"

namespace kiv::source::access {

// SourceUnavailable "<path>: exact source path could not be opened: <system error text>".
core::Error exact_open_error(const std::filesystem::path& path, int err);

// The directory at an absolute path without "..", opened exactly. Errors:
// RuleViolation "<path>: exact directory needs an absolute path without parent traversal",
// or the exact-open error.
core::Result<platform::UniqueFd> open_exact_directory(const std::filesystem::path& path);
// The file at an absolute path, opened exactly for reading (non-blocking, so a
// FIFO cannot hold the open). Errors: "source file has no parent", "source file
// has no name", and those of open_exact_directory.
core::Result<platform::UniqueFd> open_exact_file(const std::filesystem::path& path);
// The same, its messages naming `shown` for the path: a file as the caller named it, where the path
// opened is one the caller may not be shown.
core::Result<platform::UniqueFd> open_exact_file(const std::filesystem::path& path, std::string_view shown);
// The folder of the file at an absolute path, opened exactly, and the file's
// name in it: what open_exact_file does before it opens the file itself, with
// the same errors naming `shown`.
struct ExactParent {
  platform::UniqueFd directory;
  std::string name;
};
core::Result<ExactParent> open_exact_parent(const std::filesystem::path& path, std::string_view shown);
// The bytes of the file at an absolute path, at most `limit` of them, its
// folder reached as open_exact_file reaches it (the same errors) and the file
// read by a child process (platform::read_regular_file_in_child): for one of
// the store's own files, which this process must not open itself.
core::Result<platform::FileRead<std::string>> read_exact_file_in_child(const std::filesystem::path& path,
                                                                       std::string_view shown,
                                                                       uint64_t limit);
// The checks of open_exact_file (the folders reached exactly, the last
// component no link) on a file that is not opened: for a file this process
// must not open itself, such as a store whose record locks its own
// connections hold. The same errors but those of the open itself.
core::Status require_exact_file(const std::filesystem::path& path);
// One component below an open directory, as a directory, without following a
// link; the raw system error number on failure.
std::expected<platform::UniqueFd, int> open_child_directory(int directory, const std::string& name);

// The bytes of an open regular file, at most `cap` of them; the descriptor is
// closed on every path. Errors: "read cap must be positive", "read cap is too
// large", "source reader needs a regular file", "source exceeds <cap> byte read
// cap" (checked on the size before reading, and again on what arrives), Io.
core::Result<std::string> read_capped(platform::UniqueFd file, uint64_t cap);
// The file at an absolute path opened exactly and read as read_capped reads
// it, with the same errors; where it is one of the files of the store
// `database`, its folder reached so and the file read by a child process
// (read_exact_file_in_child), with the same answers.
core::Result<std::string> read_exact_capped(const std::filesystem::path& path, uint64_t cap,
                                            const std::filesystem::path& database);
// Up to `most` bytes of an open file from its current offset, fewer at its
// end; `expected` only sizes the buffer. Io when a read fails.
core::Result<std::string> read_at_most(int fd, uint64_t most, uint64_t expected = 0);

// A file that a user or a record names, read as platform::read_regular_file
// reads it; where it is one of the files of the store `database`
// (store/opening/store_files.hpp), read by a child process with the same
// answers, since this process's close of a descriptor of its own would
// release SQLite's locks on it.
core::Result<platform::FileRead<std::string>> read_named_file(
    const std::filesystem::path& path, uint64_t limit, const std::filesystem::path& database,
    platform::FinalLink link = platform::FinalLink::Followed);
// A user-named file (relative to the working directory, links followed), read
// under the cap and screened with the path as its label; where it is one of
// the files of the store `database`, read by a child process, with the same
// answers.
core::Result<std::string> read_input_file(const std::filesystem::path& path, uint64_t cap,
                                          const std::filesystem::path& database);
// A project file opened exactly, read under the cap and screened with the path as its label.
core::Result<std::string> read_project_file(const std::filesystem::path& path, uint64_t cap);

// A path as text for messages and labels: invalid UTF-8 replaced by U+FFFD.
std::string path_label(const std::filesystem::path& path);

}  // namespace kiv::source::access
