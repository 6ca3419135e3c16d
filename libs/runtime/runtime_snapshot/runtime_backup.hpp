// `runtime backup`: a sealed snapshot of one project's local runtime in a
// new directory outside `.kiv`. The live store is read only through a
// private copy; inputs are captured, copied and captured again, and
// `snapshot.json` is published last, so a failure leaves an unsealed
// directory that no check accepts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "runtime/runtime_snapshot/snapshot_records.hpp"

namespace kiv::runtime::runtime_snapshot {

struct BackupRequest {
  std::string output;  // relative to the project root unless absolute
  std::optional<std::string> companion;
  std::optional<std::string> source_sha;
};

// The sealed backup: its directory and the manifest published in it.
struct SealedBackup {
  std::filesystem::path directory;
  Snapshot snapshot;
};

core::Result<SealedBackup> backup(const std::filesystem::path& root,
                                  const std::filesystem::path& state_directory, const BackupRequest& request);

// The backup's output directory: its parent canonical, inside neither `.kiv` nor an existing entry.
core::Result<std::filesystem::path> resolve_backup_output(const std::filesystem::path& root,
                                                          const std::filesystem::path& state_directory,
                                                          const std::string& output);

}  // namespace kiv::runtime::runtime_snapshot
