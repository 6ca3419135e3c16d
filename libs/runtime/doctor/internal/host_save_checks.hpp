// The doctor's reading of the host saves in `.kiv/mutations/`: a save left
// `prepared` holds its request key until someone recovers it, whether or not
// it wrote anything to the store, so each one is a finding; so is a save
// directory whose receipt cannot be read, since nothing can finish it.
#pragma once

#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "runtime/doctor/doctor_report.hpp"

namespace kiv::runtime::doctor::internal {

// Appends the host save findings to `report`; a mutation area that cannot be
// listed is a finding too, so this never fails the diagnosis.
void check_host_saves(const std::filesystem::path& root, const std::string& project_id, DoctorReport& report);

}  // namespace kiv::runtime::doctor::internal
