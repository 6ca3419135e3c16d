// A private copy of the store file (and its write-ahead log) for reads that
// must not hold the live file: read snapshots and read-only previews.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/errors.hpp"
#include "platform/temp_dir.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::opening::internal {

// The copied store: a private directory "kiv-preview-XXXXXX" holding
// "state.db" (and "state.db-wal" when the store has a log), removed with its
// content when this value is dropped.
struct PreviewSnapshot {
  platform::PrivateTempDir directory;
  std::filesystem::path database;
};

core::Result<PreviewSnapshot> capture_preview_snapshot(const std::filesystem::path& database, uint64_t limit);

// SourceConflict "database has a rollback journal; retry after its writer
// finishes" while the store has a rollback journal beside it: a reader could
// neither roll it back nor trust the file without it. While a restore or
// recovery holds the lease exclusively, its busy answer instead.
core::Status refuse_rollback_journal(const std::filesystem::path& database);

// The checks made before any copy of the live store: no rollback journal, the
// store (with a single name) and its log regular files, and together within
// `limit` bytes.
core::Status check_snapshot_source(const std::filesystem::path& database, uint64_t limit);

// A read-only connection on the live store for copying it: a backup from it
// reads one committed state, the log's commits included.
core::Result<sqlite::Connection> open_live_for_copy(const std::filesystem::path& database);

}  // namespace kiv::store::opening::internal
