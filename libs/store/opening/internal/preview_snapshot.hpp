// A private copy of the store file (and its write-ahead log) for reads that
// must not hold the live file: read snapshots and read-only previews.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/errors.hpp"
#include "platform/temp_dir.hpp"

namespace kiv::store::opening {

// The copied store: a private directory "kiv-preview-XXXXXX" holding
// "state.db" (and "state.db-wal" when the store has a log), removed with its
// content when this value is dropped.
struct PreviewSnapshot {
  platform::PrivateTempDir directory;
  std::filesystem::path database;
};

core::Result<PreviewSnapshot> capture_preview_snapshot(const std::filesystem::path& database, uint64_t limit);

}  // namespace kiv::store::opening
