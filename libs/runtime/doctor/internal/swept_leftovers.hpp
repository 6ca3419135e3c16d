// The doctor's sweep of what killed commands of this program left of their
// own temporary files (runtime/leftover_sweep.hpp), and the findings that name
// each removal: a private folder whose owner is gone, an unfinished restore
// staging, the rollback copy of a restore killed before it began. They are
// the one thing the doctor removes, and only what no running process owns;
// each is an info finding, so it changes no verdict.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/doctor/doctor_report.hpp"

namespace kiv::runtime::doctor::internal {

// "Removed a private temporary folder of <bytes> bytes ...", "Removed a restore staging of <bytes> bytes
// ..." and "Removed a rollback copy of <bytes> bytes ...".
std::string removed_folder_message(uint64_t bytes);
std::string removed_staging_message(uint64_t bytes);
std::string removed_rollback_message(uint64_t bytes);

// Sweeps the leftovers of the store at `database` and appends one finding for
// each removal to `report`. The restore leftovers are swept only while the
// store's runtime lease can be shared (no restore runs); never fails.
void sweep_leftovers(const std::filesystem::path& database, DoctorReport& report);

}  // namespace kiv::runtime::doctor::internal
