// Files named relative to an open directory, for writers that must not be
// redirected by a link or a renamed directory after they opened the parent:
// every name is one component, no call follows a final link, and each call
// that changes a directory is followed by flushing that directory where the
// caller needs it durable (`fsync_fd` on the directory's descriptor).
//
// Failures are Io naming `name`, with errno as the call left it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "platform/unique_fd.hpp"

namespace kiv::platform {

// lstat of one entry; nullopt when nothing is there.
core::Result<std::optional<struct stat>> entry_status(int directory, const std::string& name);

// A new file (it must not exist yet) opened for writing, with mode 0666 less the umask.
core::Result<UniqueFd> create_file_at(int directory, const std::string& name);

// Tests only: `hook` (none: nothing) runs each time create_file_at makes a
// file, before a byte is written into it, so that a test can stop a writer
// between a file's creation and its first write.
void set_file_creation_hook_for_testing(void (*hook)());

// The names of the entries of an open directory, "." and ".." among them (the
// descriptor itself is not moved).
core::Result<std::vector<std::string>> entry_names_at(int directory);

// Writes all bytes, flushes them and closes the file.
core::Status write_and_flush(UniqueFd file, std::string_view bytes);

// fchmod of an open file.
core::Status set_file_mode(int fd, mode_t mode);

// Moves `from` over `to` in one directory, replacing what `to` names.
core::Status rename_replacing_at(int directory, const std::string& from, const std::string& to);

// Moves `from` below the open directory `from_directory` to `to` below
// `to_directory` (one file system) only while `to` does not exist: EEXIST
// otherwise, with errno set to the cause. Uses the C library's
// renameat2(RENAME_NOREPLACE); where the file system lacks it, a file is
// linked under the new name and its old name removed, and a directory is
// renamed after a check that its new name is free, which is atomic only under
// a lock the caller holds for that name.
core::Status rename_no_replace_at(int from_directory, const std::string& from, int to_directory,
                                  const std::string& to);

// unlinkat of a file; nothing there is not an error.
core::Status remove_file_at(int directory, const std::string& name);

// mkdirat with mode 0777 less the umask; an existing entry is EEXIST.
core::Status make_directory_at(int directory, const std::string& name);

}  // namespace kiv::platform
