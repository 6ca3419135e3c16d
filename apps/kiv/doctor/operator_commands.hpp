// `kiv doctor`: diagnose the project and its store; apply one explicitly
// named runtime repair.
#pragma once

#include <string_view>

#include "core/args/command_table.hpp"

namespace kiv::cli::inline doctor {

namespace operator_grammar {
using core::args::Command;
using core::args::Option;
using core::args::ValueKind;

inline constexpr Option kRepairOptions[] = {
    {.name = "id", .kind = ValueKind::Ulid, .value_name = "ID", .required = true},
    {.name = "expected-revision",
     .kind = ValueKind::Unsigned,
     .value_name = "EXPECTED_REVISION",
     .required = true},
    {.name = "reason", .value_name = "REASON", .required = true},
};
// In `store::runtime_state::RepairKind` order, then the root rebind.
inline constexpr Command kRepairs[] = {
    {.name = "expire-claim",
     .about = "Mark a still-active claim expired only if its lease has actually elapsed",
     .options = kRepairOptions},
    {.name = "interrupt-session",
     .about = "Explicitly close a selected active session and release its claims",
     .options = kRepairOptions},
    {.name = "abandon-checkpoint",
     .about = "Close an unfinished save attempt; retain its draft and the previous checkpoint",
     .options = kRepairOptions},
    {.name = "clear-invalid-branch",
     .about = "Clear a current branch pointer only when the selected branch is invalid",
     .options = kRepairOptions},
    // Not a runtime reconciliation: the project of --id is rebound to this folder.
    {.name = "rebind-root",
     .about = "Rebind a project moved or renamed with its store to this folder, once its recorded folder no "
              "longer holds it",
     .options = kRepairOptions},
};
inline constexpr Command kDoctorSubcommands[] = {
    {.name = "repair",
     .about = "Apply exactly one named runtime repair, preserving sources and artifact files",
     .subcommands = kRepairs,
     .subcommand_required = true},
};
inline constexpr Option kDoctorOptions[] = {
    {.name = "database", .kind = ValueKind::Path, .value_name = "DATABASE"},
    {.name = "database-only",
     .kind = ValueKind::Flag,
     .help = "Only inspect SQLite/schema; skip project sources and runtime/file diagnostics"},
    {.name = "max-bytes",
     .kind = ValueKind::Unsigned,
     .value_name = "MAX_BYTES",
     .help = "Maximum bytes to hash per registered artifact (sources have a separate 16 MiB cap)",
     .default_value = "16777216"},
};
}  // namespace operator_grammar

// Runs without a subcommand; `repair` is the one optional subcommand.
inline constexpr core::args::Command kDoctorCommand{
    .name = "doctor",
    .about = "Diagnose project/database state; apply only explicitly selected runtime repairs",
    .options = operator_grammar::kDoctorOptions,
    .subcommands = operator_grammar::kDoctorSubcommands,
};

// clang-format off
}  // namespace kiv::cli::doctor
// clang-format on
