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

// The handlers, one per subcommand. `restore` and `restore-recover` refuse,
// before anything is looked at, a call without --offline.
core::Status run_binding(Frame& frame, const runtime_args::Binding& args);
core::Status run_backup(Frame& frame, const runtime_args::Backup& args);
core::Status run_check(Frame& frame, const runtime_args::Check& args);
core::Status run_restore_preview(Frame& frame, const runtime_args::RestorePreview& args);
core::Status run_restore(Frame& frame, const runtime_args::Restore& args);
core::Status run_restore_status(Frame& frame, const runtime_args::RestoreStatus& args);
core::Status run_restore_recover(Frame& frame, const runtime_args::RestoreRecover& args);

}  // namespace kiv::cli::runtime_snapshot
