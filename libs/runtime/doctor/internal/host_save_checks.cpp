/*
 * Turns the project's host saves into findings without changing the saves. An entry whose receipt
 * cannot be read is judged by the phase the listing gives beside it, a readable one by the receipt
 * itself. Prepared saves that have not stopped are reported as pending, under the request key that
 * the recovery command takes.
 */
#include "runtime/doctor/internal/host_save_checks.hpp"

#include <fmt/format.h>

#include <vector>

#include "runtime/host_save/host_save_apply.hpp"
#include "runtime/host_save/host_save_records.hpp"
#include "runtime/mutation/mutation_area.hpp"

namespace kiv::runtime::doctor::internal {

void check_host_saves(const std::filesystem::path& root, const std::string& project_id,
                      DoctorReport& report) {
  auto saves = host_save::list_host_saves(root, project_id);
  if (!saves) {
    add_finding(report, "host_saves_unavailable", kError, "mutation_area", ".kiv/mutations",
                error_message(saves.error()));
    return;
  }
  for (const host_save::HostSaveEntry& save : *saves) {
    if (!save.receipt) {
      // A finished save that no longer binds (its project moved, say) holds nothing up.
      if (save.phase && *save.phase != mutation::kPhasePrepared) continue;
      // An unknown phase lands here too, since nothing shows that the save has finished. The
      // finding names the directory, because the request key is taken from the receipt, which
      // could not be read.
      add_finding(report, "invalid_host_save", kError, "host_save", save.directory,
                  fmt::format("Host save receipt cannot be read, so the save can be neither inspected nor "
                              "recovered: {}",
                              error_message(save.receipt.error())));
      continue;
    }
    const host_save::Receipt& receipt = *save.receipt;
    if (receipt.phase != mutation::kPhasePrepared) continue;
    // A stopped save is over: its proposal stays for review and the audit reports it.
    if (host_save::host_save_stopped(receipt)) continue;
    add_finding(
        report, "pending_host_save", kWarning, "host_save", receipt.plan.request.request_key,
        fmt::format("Host save is prepared but unfinished; inspect host status --key {0} and use host "
                    "recover --key {0} with the current revision to finish or withdraw it",
                    receipt.plan.request.request_key));
  }
}

}  // namespace kiv::runtime::doctor::internal
