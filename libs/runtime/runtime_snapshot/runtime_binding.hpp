// `runtime binding`: what the executing program is bound to in one project.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "runtime/runtime_snapshot/snapshot_records.hpp"
#include "store/records/source_record.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::runtime_snapshot {

// The running program, the schema, the configuration's fingerprint and the
// proven current source state of one project.
struct Binding {
  store::sources::ProjectRecord project;
  Program program;
  int64_t schema_version = 0;
  std::string configuration_fingerprint;
  std::string source_state_fingerprint;
  std::vector<store::records::Source> sources;  // the store's listing order
};

// The binding of the project at `root`, read in place from its store (one
// committed state, page by page). Writes nothing.
core::Result<Binding> check_binding(const std::filesystem::path& root,
                                    const std::filesystem::path& state_directory);

}  // namespace kiv::runtime::runtime_snapshot
