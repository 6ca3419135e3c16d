// What a killed command of this program leaves of its own temporary files,
// and the sweep that takes it away: the private folders in the temporary
// directory whose owner is gone (a store-sized copy among them), and the
// unfinished stagings of restores below the store's folder. Every opening that
// writes a project's store sweeps (so the next write after a kill does), and
// the doctor sweeps and names what it removed. A folder whose owner still runs
// holds its lock, and a restore that runs holds the runtime lease: neither is
// ever touched. Cheap enough for every command, which is a fresh process: a
// listing of the temporary directory and of the restores folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "store/opening/runtime_lease.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime {

enum class LeftoverKind : uint8_t {
  PrivateFolder,    // a private folder in the temporary directory, with all it held
  RestoreStaging,   // a rollback copy or candidate database a restore was still writing
  UnbegunRollback,  // a rollback copy of a restore killed before it became pending
};

struct SweptLeftover {
  LeftoverKind kind = LeftoverKind::PrivateFolder;
  std::filesystem::path path;
  uint64_t bytes = 0;  // of the files it held
  bool operator==(const SweptLeftover&) const = default;
};

// Removes the abandoned private folders of the temporary directory and, when
// `lease` (the runtime lease of the store at `database`, shared or exclusive)
// is held, the abandoned restore stagings and rollback copies beside that
// store; returns what it removed. Failures are ignored: what cannot go now
// goes another time.
std::vector<SweptLeftover> sweep_leftovers(const std::filesystem::path& database,
                                           const store::opening::RuntimeLease* lease);

// The sweep of an opening that writes the store at `database` (for a write or
// for an index of the sources), made once `opened` holds its lease. Nothing is
// said of it: the doctor names what it removes.
void sweep_after_write_opening(const std::filesystem::path& database,
                               const store::opening::StoreHandle& opened);

}  // namespace kiv::runtime
