// The doctor's diagnosis with a pause between its checks and the final read
// of the project revision: the moment another writer may commit, which the
// report must then flag. Tests use it to commit at exactly that moment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/errors.hpp"
#include "runtime/doctor/doctor_report.hpp"

namespace kiv::runtime::doctor::internal {

// diagnose_project, calling `before_final_read` (when set) after the source
// and artifact checks.
core::Result<DoctorReport> diagnose_project_pausing(const std::filesystem::path& project_root,
                                                    const std::filesystem::path& database,
                                                    uint64_t artifact_read_cap,
                                                    const std::function<void()>& before_final_read);

}  // namespace kiv::runtime::doctor::internal
