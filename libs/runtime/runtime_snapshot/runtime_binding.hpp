// `runtime binding`: what the executing program is bound to in one project.
#pragma once

#include <filesystem>

#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::runtime::runtime_snapshot {

// The binding report: the running program, the schema, the configuration's
// fingerprint and the proven current source state. Writes nothing.
core::Result<core::Json> check_binding(const std::filesystem::path& root,
                                       const std::filesystem::path& state_directory);

}  // namespace kiv::runtime::runtime_snapshot
