// The doctor's reading of the writers' receipts in `.kiv/mutations/`: a write
// left before its terminal phase holds its request key (and, for a batch, its
// sources) until someone recovers it, whether or not it wrote anything yet,
// so each one is a finding that names its status and recover commands; so is
// a directory whose receipt cannot be read or bound, since nothing can finish
// it.
#pragma once

#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "runtime/doctor/doctor_report.hpp"

namespace kiv::runtime::doctor::internal {

// Appends the findings of every writer's receipts to `report`; a mutation
// area that cannot be listed is a finding too, so this never fails the
// diagnosis.
void check_pending_receipts(const std::filesystem::path& root, const std::string& project_id,
                            DoctorReport& report);

}  // namespace kiv::runtime::doctor::internal
