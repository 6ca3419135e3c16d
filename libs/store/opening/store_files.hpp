// Telling whether a file that a caller named is one of a store's own files.
//
// A process's POSIX record locks on a file belong to the process and the
// file: closing any descriptor the process has of it, however briefly it was
// open, releases every one of them, SQLite's included. A file that a user or
// a record names (an input, an artifact, a report) can be the store itself or
// one of its companions, by its own name, through "..", a link or another
// hard link. Such a file is read by a child process (platform/child_read.hpp)
// or refused, never opened here; this test looks at the files by stat(2),
// which opens nothing.
#pragma once

#include <filesystem>

namespace kiv::store::opening {

// Whether the file `path` leads to (its links followed) is the store file
// `database` or its "-wal", "-shm" or "-journal" (named after the store file
// with its links resolved, as SQLite names them) where they exist: the same
// device and inode. A path that leads nowhere is none of them.
bool is_store_file(const std::filesystem::path& database, const std::filesystem::path& path);

}  // namespace kiv::store::opening
