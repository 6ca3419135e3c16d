// `kiv runtime`: resolves the project (or, for `check`, only the backup
// path), hands the chosen subcommand's work to its runtime handler and prints
// the result as pretty JSON, with or without `--json`.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/runtime_snapshot/runtime_args.hpp"
#include "runtime/operations/runtime_handlers.hpp"

namespace kiv::cli::runtime_snapshot {

// `backup` as given when absolute, else joined to `base`.
std::filesystem::path resolve_backup_path(const std::filesystem::path& base, std::string_view backup);

// The renderers, one per subcommand, each handed its operation's handler.
// `restore` and `restore-recover` refuse, before anything is looked at, a
// call without --offline.
using runtime::operations::HandlerOf;
using runtime::operations::Operation;
core::Status run_binding(Frame& frame, const runtime_args::Binding& args,
                         HandlerOf<Operation::RuntimeBinding> handler);
core::Status run_backup(Frame& frame, const runtime_args::Backup& args,
                        HandlerOf<Operation::RuntimeBackup> handler);
core::Status run_check(Frame& frame, const runtime_args::Check& args,
                       HandlerOf<Operation::RuntimeCheck> handler);
core::Status run_restore_preview(Frame& frame, const runtime_args::RestorePreview& args,
                                 HandlerOf<Operation::RuntimeRestorePreview> handler);
core::Status run_restore(Frame& frame, const runtime_args::Restore& args,
                         HandlerOf<Operation::RuntimeRestore> handler);
core::Status run_restore_status(Frame& frame, const runtime_args::RestoreStatus& args,
                                HandlerOf<Operation::RuntimeRestoreStatus> handler);
core::Status run_restore_recover(Frame& frame, const runtime_args::RestoreRecover& args,
                                 HandlerOf<Operation::RuntimeRestoreRecover> handler);

}  // namespace kiv::cli::runtime_snapshot
