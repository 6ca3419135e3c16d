// The two writers that bring the store in line with the project manifest:
// init_project creates the project row for a directory or updates its key and
// name; register_source registers a source or re-registers a known one.
//
// Both raise the project revision unconditionally inside one immediate
// transaction and take no expected revision from their caller. init_project
// appends no event; a registration that changes anything appends one
// "source.registered" event, and one that changes nothing writes nothing.
#pragma once

#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::store::sources {

core::Result<ProjectRecord> init_project(opening::StoreHandle& store, const std::filesystem::path& root,
                                         const std::string& external_key, const std::string& name);

core::Result<Source> register_source(opening::StoreHandle& store, const std::string& project_id,
                                     const SourceRegistration& registration);

}  // namespace kiv::store::sources
