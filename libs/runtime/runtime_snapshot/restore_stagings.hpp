// What a killed restore or recovery leaves in the restore directories below
// `.kiv/restores`:
// - a file it was still writing under its temporary name, never published:
//   a rollback copy or a candidate database, each as large as the store or
//   its log ("rollback/<database file>-<ULID>.tmp", "candidate.db-<ULID>.tmp"),
//   or its journal or marker ("receipt-<ULID>.tmp",
//   "state.db-restore.pending-<ULID>.tmp", the marker staged there before it
//   is published beside the store);
// - the published rollback copies ("rollback/<database file>") of a restore
//   killed before it became pending: no marker names it and it has no
//   journal, or one still "prepared". Its database was never touched, so the
//   copies hold nothing the store does not. (A restore keeps the store file
//   itself only once pending; earlier releases copied it here too.)
// Only a restore or a recovery writes these, under the exclusive runtime
// lease; whoever holds the lease itself therefore knows that no restore is
// running and every such file it finds is abandoned. Journals, the rollback
// copies of a restore that is pending or completed, a published candidate,
// and any other file stay.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/temp_dir.hpp"
#include "store/opening/runtime_lease.hpp"

namespace kiv::runtime::runtime_snapshot {

// What a sweep removed: unfinished stagings, and the rollback copies of restores that never began.
struct RestoreSweep {
  std::vector<platform::SweptEntry> stagings;
  std::vector<platform::SweptEntry> rollbacks;
};

// Removes the abandoned stagings and rollback copies of every restore
// directory of `state_directory`, whose store's runtime lease (shared or
// exclusive) the caller holds as `lease`; returns what it removed. Failures
// are ignored (what cannot go now goes another time); a marker that cannot be
// read keeps every rollback copy. It costs a listing of the restores folder,
// and of each restore directory and its rollback folder, and the read of the
// journal of each restore that still has rollback copies and is not pending.
RestoreSweep sweep_restore_stagings(const std::filesystem::path& state_directory,
                                    const store::opening::RuntimeLease& lease);

}  // namespace kiv::runtime::runtime_snapshot
