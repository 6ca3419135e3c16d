// `kiv runtime`: inspect the executing program and its bindings, back the
// runtime up into a sealed directory, verify a backup, and restore the store
// from one through a preview, an offline restore, its status and recovery.
// `kiv recovery`: inspect what a session saved before anybody resumes it.
// Their grammar and the runners of `runtime`; the records are in
// runtime_args.hpp.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "core/args/command_table.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/runtime_snapshot/runtime_args.hpp"

namespace kiv::cli::runtime_snapshot {

namespace runtime_grammar {
using core::args::Command;
using core::args::Option;
using core::args::ValueKind;

inline constexpr Option kBackupOptions[] = {
    {.name = "output", .kind = ValueKind::Path, .value_name = "OUTPUT", .required = true},
    {.name = "companion",
     .kind = ValueKind::Path,
     .value_name = "COMPANION",
     .help = "Optional matching MCP executable to retain alongside the CLI"},
    {.name = "source-sha",
     .value_name = "SOURCE_SHA",
     .help = "Optional caller assertion; executable bytes remain the verified program identity"},
};
inline constexpr Option kBackupPathOptions[] = {
    {.name = "backup", .kind = ValueKind::Path, .value_name = "BACKUP", .required = true}};
// The caller's acknowledgement that every client is stopped must be written
// out; its absence is the command's own refusal, not a usage error.
inline constexpr Option kRestoreOptions[] = {
    {.name = "backup", .kind = ValueKind::Path, .value_name = "BACKUP", .required = true},
    {.name = "expected-preview", .value_name = "EXPECTED_PREVIEW", .required = true},
    {.name = "offline",
     .kind = ValueKind::Flag,
     .help = "Assert all clients, including older versions without runtime leases, are stopped"},
};
inline constexpr Option kRestoreStatusOptions[] = {
    {.name = "id", .kind = ValueKind::Ulid, .value_name = "ID"}};
inline constexpr Option kRestoreRecoverOptions[] = {{.name = "offline", .kind = ValueKind::Flag}};

inline constexpr Command kSubcommands[] = {
    {.name = "binding",
     .about = "Inspect the executing program, schema, configuration and current source/history binding"},
    {.name = "backup",
     .about = "Capture a coherent database, registered sources, runtime files and executable copies",
     .options = kBackupOptions},
    {.name = "check",
     .about = "Verify a sealed backup without opening or changing the target project database",
     .options = kBackupPathOptions},
    {.name = "restore-preview",
     .about = "Preview a same-root history restore; sources and known runtime files must still match",
     .options = kBackupPathOptions},
    {.name = "restore",
     .about = "Restore only the database after an exact preview and explicit offline acknowledgement",
     .options = kRestoreOptions},
    {.name = "restore-status",
     .about = "Inspect an interrupted restore without opening SQLite. Omit ID for the pending restore",
     .options = kRestoreStatusOptions},
    {.name = "restore-recover",
     .about = "Resume the pending restore only while its saved inputs and database bytes still match",
     .options = kRestoreRecoverOptions},
};

inline constexpr Option kRecoveryInspectOptions[] = {
    {.name = "session", .kind = ValueKind::Ulid, .value_name = "SESSION", .required = true}};
inline constexpr Command kRecoverySubcommands[] = {
    {.name = "inspect",
     .about = "Inspect saved continuity and verify registered executions; never resumes, reruns or kills",
     .options = kRecoveryInspectOptions},
};
}  // namespace runtime_grammar

inline constexpr core::args::Command kRuntimeCommand{
    .name = "runtime",
    .about = "Inspect, back up and explicitly restore a matching local runtime",
    .subcommands = runtime_grammar::kSubcommands,
    .subcommand_required = true,
};

inline constexpr core::args::Command kRecoveryCommand{
    .name = "recovery",
    .about = "Inspect saved work and verify execution evidence before resuming",
    .subcommands = runtime_grammar::kRecoverySubcommands,
    .subcommand_required = true,
};

// The runners of the runtime tree's operations.
std::span<const OperationRunner> runtime_runners();

}  // namespace kiv::cli::runtime_snapshot
