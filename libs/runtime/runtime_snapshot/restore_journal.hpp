// The two durable traces of a restore, both below `.kiv`: the journal
// `restores/<id>/receipt.json` (what is restored from where, the reviewed
// preview, the database files before, their rollback copies, the phase) and
// the marker `state.db-restore.pending` (the restore id) whose existence
// keeps every store open refused until a recovery completes.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "core/errors.hpp"
#include "runtime/runtime_snapshot/snapshot_records.hpp"

namespace kiv::runtime::runtime_snapshot {

std::filesystem::path restore_directory(const std::filesystem::path& state_directory, const std::string& id);
std::filesystem::path restore_receipt_path(const std::filesystem::path& state_directory,
                                           const std::string& id);

// Replaces the journal through a flushed temporary file and a rename; the
// restore directory must exist.
core::Status write_restore_journal(const std::filesystem::path& state_directory,
                                   const RestoreJournal& journal);

// The journal of `id`: version 1, that id, phase prepared or completed
// (SourceConflict "restore receipt identity differs" otherwise).
core::Result<RestoreJournal> load_restore_journal(const std::filesystem::path& state_directory,
                                                  const std::string& id);

// The pending restore id (SourceConflict "invalid restore marker" unless the
// marker holds exactly a ULID).
core::Result<std::string> read_restore_marker(const std::filesystem::path& state_directory);

// The four database files of a state directory, each streamed through the
// digest by a child process (stream_store_file). With `copy_to`, every one present but the shared-memory
// index is also copied, as read, into that (private) directory under its own name.
core::Result<DatabaseInventory> database_inventory(
    const std::filesystem::path& state_directory,
    const std::optional<std::filesystem::path>& copy_to = std::nullopt);

}  // namespace kiv::runtime::runtime_snapshot
