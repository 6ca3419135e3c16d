// Reading a file in a child process, for a file that this process must not
// open itself.
//
// A process's POSIX record locks on a file belong to the process and the
// file: closing any descriptor the process has of it releases every one of
// them, however briefly that descriptor was open. SQLite holds its locks on a
// store and on the store's shared-memory index so, for as long as a
// connection is open; so a process that may hold a connection to a store
// reads the store's files only through SQLite, or has a child read them. A
// child inherits none of its parent's record locks, and its closes release
// only its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "platform/regular_file.hpp"

namespace kiv::platform {

// The bytes of the file `name` below the open `directory`, opened by a child
// process as open_child_file opens it (never through a link; non-blocking,
// so a FIFO cannot hold the open) and given to `piece` in order as they
// arrive. Nothing once every byte was given; the refusal when the file was
// not read: Unopened with the open's error (ELOOP for a link), NotRegular, or
// Unread with the error of a read or of fstat(2). A failure of `piece` is
// returned as it is, the child then ended; Io when no child could be run.
core::Result<std::optional<FileReadRefusal>> read_file_in_child(
    int directory, const std::string& name, const std::function<core::Status(std::string_view)>& piece);

// The bytes of the regular file `name` below the open `directory`, read so by
// a child, at most `limit` of them: what read_regular_descriptor gives an
// open file, and refuses it with (TooLarge counted on what arrives), or
// Unopened with the child's open's error. Io when no child could be run.
core::Result<FileRead<std::string>> read_regular_file_in_child(int directory, const std::string& name,
                                                               uint64_t limit);

// The same for a path, as read_regular_file reads it (the folders on the way
// and, where `link` says so, a final link followed).
core::Result<FileRead<std::string>> read_regular_file_in_child(const std::filesystem::path& path,
                                                               uint64_t limit,
                                                               FinalLink link = FinalLink::Followed);

}  // namespace kiv::platform
