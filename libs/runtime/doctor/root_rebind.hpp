// The repair of a project folder moved or renamed with its store: the store
// still records the folder it came from, so no command opens it here. Once
// that folder no longer holds the project, and this folder's manifest names
// the store's project, the project and its file sources are rebound to this
// root in one write; the next refresh reads the sources at their new place.
#pragma once

#include <filesystem>

#include "core/errors.hpp"
#include "runtime/doctor/doctor_repairs.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/root_rebinding.hpp"

namespace kiv::runtime::doctor {

// Rebinds the project `input.id` to `root` at `input.expected_revision` with
// the input's reason. Refused when this folder's manifest names another
// project key, when the project is recorded for this root already, when its
// recorded folder still holds it, or when the tables it changes (the project,
// its sources and the records they key, each table with its indexes and
// foreign keys) are not intact: what it proves of the store is what it writes,
// not the whole store.
core::Result<store::sources::RootRebinding> rebind_root(store::opening::StoreHandle& store,
                                                        const std::filesystem::path& root,
                                                        const RepairInput& input);

}  // namespace kiv::runtime::doctor
