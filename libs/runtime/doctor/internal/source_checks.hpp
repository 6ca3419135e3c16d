// The doctor's comparison of the manifest's current source selection with the
// sources the store holds as active: each selected location is resolved,
// checked, matched to its indexed source and read under its adapter's cap,
// without refreshing anything.
#pragma once

#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "runtime/doctor/doctor_report.hpp"
#include "source/manifest/manifest.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::doctor::internal {

// Appends the source findings to `report` and counts the snapshots read in
// `sources_checked`. Fails only when the active sources cannot be listed or a
// mapping names an adapter this program does not know.
core::Status check_source_mappings(store::opening::StoreHandle& store, const std::string& project_id,
                                   const std::filesystem::path& root,
                                   const source::manifest::Manifest& manifest, DoctorReport& report);

}  // namespace kiv::runtime::doctor::internal
