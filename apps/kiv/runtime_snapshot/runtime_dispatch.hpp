// `kiv runtime`: resolves the project (or, for `check`, only the backup
// path), runs the chosen subcommand and prints its result as pretty JSON,
// with or without `--json`. `runtime binding` is built here.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/runtime_snapshot/runtime_command.hpp"

namespace kiv::cli::runtime_snapshot {

// The binding report: the running program, the schema, the configuration's
// fingerprint and the proven current source state. Writes nothing.
core::Result<core::Json> check_binding(const std::filesystem::path& root,
                                       const std::filesystem::path& state_directory);

// `backup` as given when absolute, else joined to `base`.
std::filesystem::path resolve_backup_path(const std::filesystem::path& base, std::string_view backup);

core::Status run(Frame& frame, const RuntimeCommand& command);

CommandOutcome run_runtime_command(const GlobalOptions& globals, const core::args::Matches& runtime);

}  // namespace kiv::cli::runtime_snapshot
