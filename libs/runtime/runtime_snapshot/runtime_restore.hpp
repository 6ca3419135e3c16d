// Restoring the project store from a sealed snapshot: the preview that a
// person reviews, the offline restore that runs only against that exact
// preview, and the status and recovery of a restore that is pending.
//
// A restore keeps rollback copies of every database file, writes its
// journal, then its marker, and hands over to recover_restore, which a
// later `restore-recover` runs the same way after an interruption. The store
// file's own copy is the file itself: recover_restore gives it a second name
// in the rollback folder just before the candidate replaces it, so no byte of
// it is copied and a restore killed before its marker holds no copy of it. Recovery
// acts only on states it recorded; anything else stays pending for a person.
// Both first sweep, under their exclusive lease, what killed restores left of
// store size: unfinished stagings, and the rollback copies of restores killed
// before their marker, which never began (restore_stagings.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/runtime_snapshot/snapshot_records.hpp"
#include "store/opening/runtime_lease.hpp"

namespace kiv::runtime::runtime_snapshot {

// The preview object with its fingerprint. Without `lease` a shared lease is
// held while the store is read.
core::Result<core::Json> restore_preview(const std::filesystem::path& root,
                                         const std::filesystem::path& state_directory,
                                         const std::filesystem::path& backup,
                                         const store::opening::RuntimeLease* lease = nullptr);

// A completed restore: its id, the project and revision now in place, where
// its receipt is kept and where the rollback copies stay.
struct RestoreCompletion {
  std::string restore_id;  // ULID
  std::string project_id;  // ULID
  uint64_t project_revision = 0;
  std::filesystem::path receipt;
  std::filesystem::path rollback;
};

// Whether a restore is pending, and the journal of the one selected.
struct RestoreState {
  bool pending = false;
  std::optional<RestoreJournal> journal;
};

// Restores the reviewed preview and completes the restore.
core::Result<RestoreCompletion> restore(const std::filesystem::path& root,
                                        const std::filesystem::path& state_directory,
                                        const std::filesystem::path& backup,
                                        const std::string& expected_preview, bool offline);

// Whether a restore is pending and the journal of the selected one; opens no store, takes no lease.
core::Result<RestoreState> restore_status(const std::filesystem::path& state_directory,
                                          const std::optional<std::string>& id);

// Resumes the pending restore under the exclusive lease.
core::Result<RestoreCompletion> restore_recover(const std::filesystem::path& root,
                                                const std::filesystem::path& state_directory, bool offline);

// Finishes the restore of `journal` while everything it recorded still holds.
core::Result<RestoreCompletion> recover_restore(const std::filesystem::path& root,
                                                const std::filesystem::path& state_directory,
                                                RestoreJournal journal,
                                                const store::opening::RuntimeLease& lease);

}  // namespace kiv::runtime::runtime_snapshot
