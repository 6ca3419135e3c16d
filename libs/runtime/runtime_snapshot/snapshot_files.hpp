// The one file discipline of the runtime subcommands, under their three
// roots (the project's `.kiv`, a backup directory, a restore directory):
// files are opened exactly (component by component, never through a link),
// read under a cap checked before and after reading, written only as new
// files that are flushed and published under their name without replacing
// anything, and addressed by relative paths without traversal.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "platform/publish.hpp"
#include "runtime/runtime_snapshot/snapshot_records.hpp"

namespace kiv::runtime::runtime_snapshot {

inline constexpr uint64_t kMarkerCap = 128;
inline constexpr uint64_t kJournalCap = 16777216;

// Io "<path>: <system error>".
core::Error io_at(const std::filesystem::path& path, int err);
// SourceConflict with `message`.
core::Error conflict(std::string_view message);

// The bytes of the regular file at the absolute `path`, at most `cap`.
// InvalidInput "snapshot needs a bounded regular file" for a directory, a
// link or a larger file; "snapshot file grew past its read cap" when more
// arrives than the size said; the exact open's errors otherwise.
core::Result<std::string> read_bounded_file(const std::filesystem::path& path, uint64_t cap);

// The file `expected.path` below `base`, proven to be `expected`:
// SourceConflict "backup payload differs: <path>" otherwise.
core::Result<std::string> read_verified_payload(const std::filesystem::path& base, const Blob& expected);

// The Blob named `name` of the regular file at the absolute `path`, opened
// as read_bounded_file opens it and read in pieces through the digest (never
// held whole), each piece also given to `piece` when one is set. No cap: a
// file read this way takes no memory of its size.
core::Result<Blob> stream_regular_file(const std::filesystem::path& path, std::string name,
                                       const std::function<core::Status(std::string_view)>& piece = {});

// stream_regular_file of one of the store's own files (the store file, its
// log, its shared-memory index, its journal), read by a child process, with
// the same refusals: a descriptor of this process's own would, once closed,
// release every record lock that its SQLite connections hold on the store
// and its index. Every read of those files by name goes this way.
core::Result<Blob> stream_store_file(const std::filesystem::path& path, std::string name,
                                     const std::function<core::Status(std::string_view)>& piece = {});

// SourceConflict "backup payload differs: <path>" unless the file
// `expected.path` below `base`, streamed, is `expected`.
core::Status verify_streamed_payload(const std::filesystem::path& base, const Blob& expected);

// write_new_file of the bytes of the regular file at `from`, streamed into
// the new file; the Blob named `name` of the bytes copied.
core::Result<Blob> copy_new_file(const std::filesystem::path& from, const std::filesystem::path& path,
                                 std::string name, mode_t mode = 0644,
                                 const std::optional<std::filesystem::path>& staging = std::nullopt,
                                 platform::Flush flush = platform::Flush::Now);

// copy_new_file of one of the store's own files, streamed by stream_store_file.
core::Result<Blob> copy_store_file(const std::filesystem::path& from, const std::filesystem::path& path,
                                   std::string name);

// The file at `from` given the new name `path` too (a hard link: no byte
// copied), the link and the file flushed; false, with nothing made, where the
// file system makes no links there. `from` then stays whole under `path` once
// it is replaced by a rename. The file is opened to be flushed, so it is
// never one that a connection of this process may hold open.
core::Result<bool> link_new_file(const std::filesystem::path& from, const std::filesystem::path& path);

// Whether anything (a link included, not followed) is at `path`; Io for a failed test.
core::Result<bool> entry_exists(const std::filesystem::path& path);

// Creates the directory at `path` when missing (one level; its parent opens
// exactly) and flushes the parent; an existing one must open exactly.
core::Status ensure_directory(const std::filesystem::path& path);

// When a new file reaches stable storage: before the write returns, or with
// the flush of its whole file system that the caller makes later (many
// payloads, one flush before the file that seals them).
using platform::Flush;

// A new file at the absolute `path`: written to a temporary name in
// `staging` (default: the same directory, which must be on the same file
// system), flushed, then published under `path` without replacing anything,
// and the directories flushed. A crash leaves at most the temporary file,
// never a part of the file under its name.
core::Status write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644,
                            const std::optional<std::filesystem::path>& staging = std::nullopt,
                            Flush flush = Flush::Now);

// The folders of the valid relative path `relative` below `base`, each
// created when missing (ensure_directory, one level at a time).
core::Status ensure_parent_directories(const std::filesystem::path& base, std::string_view relative);

// write_new_file of `relative` below `base`, creating its folders one level
// at a time; the Blob of the bytes under `relative`.
core::Result<Blob> write_snapshot_file(const std::filesystem::path& base, std::string_view relative,
                                       std::string_view bytes, mode_t mode = 0644, Flush flush = Flush::Now);

// The running executable: its canonical path, this program's version, and its
// bytes as "program/kiv.exe", streamed through the digest and never held.
core::Result<Program> executing_program();

// SourceConflict "runtime restore is pending; inspect restore-status and
// recover" while the restore marker of the state directory's store exists.
core::Status refuse_pending_restore(const std::filesystem::path& state_directory);

// The restore marker of the state directory's store.
std::filesystem::path restore_marker(const std::filesystem::path& state_directory);

}  // namespace kiv::runtime::runtime_snapshot
