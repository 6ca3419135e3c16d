/*
 * Gathers leftovers from two separate sweeps into one list, each entry tagged with its kind. The
 * temporary directory is swept on every call, while the restores beside the store are touched only
 * when the caller passes a lease. Write openings run the same sweep and drop the list.
 */
#include "runtime/leftover_sweep.hpp"

#include <utility>

#include "platform/temp_dir.hpp"
#include "runtime/runtime_snapshot/restore_stagings.hpp"

namespace kiv::runtime {

std::vector<SweptLeftover> sweep_leftovers(const std::filesystem::path& database,
                                           const store::opening::RuntimeLease* lease) {
  std::vector<SweptLeftover> swept;
  const auto add = [&](LeftoverKind kind, std::vector<platform::SweptEntry> entries) {
    for (platform::SweptEntry& entry : entries) swept.push_back({kind, std::move(entry.path), entry.bytes});
  };
  add(LeftoverKind::PrivateFolder, platform::sweep_abandoned_temp_dirs(platform::system_temp_directory()));
  // A null lease ends the work here, so the list then holds PrivateFolder entries at most.
  if (lease != nullptr) {
    runtime_snapshot::RestoreSweep restores =
        runtime_snapshot::sweep_restore_stagings(database.parent_path(), *lease);
    add(LeftoverKind::RestoreStaging, std::move(restores.stagings));
    add(LeftoverKind::UnbegunRollback, std::move(restores.rollbacks));
  }
  return swept;
}

void sweep_after_write_opening(const std::filesystem::path& database,
                               const store::opening::StoreHandle& opened) {
  (void)sweep_leftovers(database, opened.lease ? &*opened.lease : nullptr);
}

}  // namespace kiv::runtime
