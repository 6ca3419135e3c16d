// The doctor's reading of the Codex hooks `kiv client install` wrote into the
// project: Codex runs them only in a trusted project and once each is
// approved, and skips them silently otherwise, so hooks that never delivered
// an event to this project are worth a finding.
#pragma once

#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "runtime/doctor/doctor_report.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::doctor::internal {

// Appends a finding for each work key whose kiv hooks in `.codex/hooks.json`
// never saved a conversation's binding. A hooks file that cannot be read or
// parsed names no kiv hooks: it is the host's, and Codex reports it itself.
core::Status check_client_hooks(store::opening::StoreHandle& store, const std::string& project_id,
                                const std::filesystem::path& root, DoctorReport& report);

}  // namespace kiv::runtime::doctor::internal
