/*
 * Removes leftover temporary files through the runtime's sweep and turns each removal it returns
 * into an info finding with the path and the byte count. The store's lease is requested first,
 * because the sweep needs it to decide about restore leftovers.
 */
#include "runtime/doctor/internal/swept_leftovers.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "runtime/leftover_sweep.hpp"
#include "store/opening/runtime_guard.hpp"

namespace kiv::runtime::doctor::internal {

std::string removed_folder_message(uint64_t bytes) {
  return fmt::format(
      "Removed a private temporary folder of {} bytes that a killed kiv command left; the process that made "
      "it is gone.",
      bytes);
}

std::string removed_staging_message(uint64_t bytes) {
  return fmt::format(
      "Removed a restore staging of {} bytes that a killed restore or recovery left unfinished; journals and "
      "rollback copies stay.",
      bytes);
}

std::string removed_rollback_message(uint64_t bytes) {
  return fmt::format(
      "Removed a rollback copy of {} bytes that a restore killed before it began left; the database was "
      "never "
      "touched, and the restore's journal stays.",
      bytes);
}

void sweep_leftovers(const std::filesystem::path& database, DoctorReport& report) {
  // Taken as every opening takes it (a missing lease file gives none: no restore ever ran here), and
  // released at once; a restore that holds it now keeps its stagings.
  core::Result<std::optional<store::opening::RuntimeLease>> lease =
      store::opening::check_runtime_restore(database, false);
  // Null in two cases: the lease check failed, or it succeeded without a lease. Otherwise the
  // pointer reaches through the Result and the optional into `lease`, which therefore has to stay
  // alive until the sweep has returned.
  const store::opening::RuntimeLease* held = lease && *lease ? &**lease : nullptr;
  // Named by absolute paths, as the project argument was written or not.
  std::error_code ec;
  // Run in /p, "./a/../kiv.db" becomes "/p/kiv.db". If the path cannot be made absolute, `ec` is
  // set and the sweep gets the path as it was passed.
  const std::filesystem::path absolute = std::filesystem::absolute(database, ec).lexically_normal();
  for (const SweptLeftover& swept : runtime::sweep_leftovers(ec ? database : absolute, held)) {
    // There is no default case, so a new LeftoverKind needs its own case here or its removals go
    // unreported.
    switch (swept.kind) {
      case LeftoverKind::PrivateFolder:
        add_finding(report, std::string(kAbandonedCopyRemoved), kInfo, "temporary_folder",
                    swept.path.native(), removed_folder_message(swept.bytes));
        break;
      case LeftoverKind::RestoreStaging:
        add_finding(report, std::string(kAbandonedStagingRemoved), kInfo, "restore_staging",
                    swept.path.native(), removed_staging_message(swept.bytes));
        break;
      case LeftoverKind::UnbegunRollback:
        add_finding(report, std::string(kAbandonedRollbackRemoved), kInfo, "restore_rollback",
                    swept.path.native(), removed_rollback_message(swept.bytes));
        break;
    }
  }
}

}  // namespace kiv::runtime::doctor::internal
