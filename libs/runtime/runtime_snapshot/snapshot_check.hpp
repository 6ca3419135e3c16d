// Whether a backup can be trusted (verify_snapshot: from its own contents
// alone) and whether it still fits the live project (check_backup_binding:
// same root, same programs, unchanged runtime files, sources that the
// snapshot's own database still reproduces).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "platform/temp_dir.hpp"
#include "runtime/runtime_snapshot/runtime_capture.hpp"
#include "runtime/runtime_snapshot/snapshot_records.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::runtime_snapshot {

struct CheckedSnapshot {
  std::filesystem::path directory;  // canonical
  Snapshot snapshot;
  // Where a database of an older schema was upgraded (on disk); declared first: outlives `database`.
  std::optional<platform::PrivateTempDir> upgraded_in;
  // runtime/state.db read in place (read-only, immutable), or its upgraded copy.
  store::opening::StoreHandle database;
};

// Reads the manifest, re-computes its seal, proves every payload and every
// source copy, and the database copy against the manifest. Reads only.
core::Result<CheckedSnapshot> verify_snapshot(const std::filesystem::path& backup);

// The runtime files of the project that the snapshot does not hold, after
// proving that the snapshot still fits the project. With `restore_id` the
// directory of that restore is left out of the comparison.
core::Result<RuntimeInventory> check_backup_binding(const std::filesystem::path& root,
                                                    const std::filesystem::path& state_directory,
                                                    const Snapshot& snapshot,
                                                    store::opening::StoreHandle& snapshot_database,
                                                    const std::optional<std::string>& restore_id);

}  // namespace kiv::runtime::runtime_snapshot
