// What a killed restore or recovery leaves in the restore directories below
// `.kiv/restores`: a rollback copy or a candidate database it was still
// writing under its temporary name ("rollback/<database file>-<ULID>.tmp",
// "candidate.db-<ULID>.tmp"), as large as the store and never published.
// Only a restore or a recovery writes these, under the exclusive runtime
// lease; whoever holds the lease itself therefore knows that every such file
// it finds is abandoned. Journals, the rollback copies and candidates that
// were published, and any other file stay: no command deletes them.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/temp_dir.hpp"
#include "store/opening/runtime_lease.hpp"

namespace kiv::runtime::runtime_snapshot {

// Removes the abandoned stagings of every restore directory of
// `state_directory`, whose store's runtime lease (shared or exclusive) the
// caller holds as `lease`; returns what it removed. Failures are ignored (what
// cannot go now goes another time). It costs a listing of the restores folder,
// and of each restore directory and its rollback folder.
std::vector<platform::SweptEntry> sweep_restore_stagings(const std::filesystem::path& state_directory,
                                                         const store::opening::RuntimeLease& lease);

}  // namespace kiv::runtime::runtime_snapshot
