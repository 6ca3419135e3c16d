// `kiv execution`: executions that can outlive the calling session. `run`
// records the intent and starts a local command under an independent
// supervisor; that supervisor is this program started again as the hidden
// `execution worker`, whose line `worker_arguments` (dispatch.hpp) builds.
// The grammar and the runners of its operations; the records are in
// execution_args.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/args/command_table.hpp"
#include "kiv/execution/execution_args.hpp"
#include "kiv/frame/dispatch.hpp"

namespace kiv::cli::execution {

namespace execution_grammar {
using core::args::Command;
using core::args::Option;
using core::args::Positional;
using core::args::ValueKind;

inline constexpr Option kRunOptions[] = {
    {.name = "session", .kind = ValueKind::Ulid, .value_name = "SESSION", .required = true},
    {.name = "key", .value_name = "KEY", .required = true},
    {.name = "purpose", .value_name = "PURPOSE", .required = true},
};
// Only after "--", so that no word of the command is ever read as an option of ours.
inline constexpr Positional kRunPositionals[] = {{.name = "command",
                                                  .value_name = "COMMAND",
                                                  .required = true,
                                                  .repeatable = true,
                                                  .after_double_dash = true}};
inline constexpr Option kRegisterOptions[] = {
    {.name = "session", .kind = ValueKind::Ulid, .value_name = "SESSION", .required = true},
    {.name = "key", .value_name = "KEY", .required = true},
    {.name = "purpose", .value_name = "PURPOSE", .required = true},
    {.name = "reference", .value_name = "REFERENCE", .required = true},
};
inline constexpr Option kReportOptions[] = {
    {.name = "input",
     .kind = ValueKind::Path,
     .value_name = "INPUT",
     .help = "Examples: docs/INPUTS.md",
     .required = true},
    {.name = "expected-revision",
     .kind = ValueKind::Unsigned,
     .value_name = "EXPECTED_REVISION",
     .required = true},
};
inline constexpr Option kReportStatusOptions[] = {{.name = "key", .value_name = "KEY", .required = true}};
inline constexpr Option kListOptions[] = {{.name = "work", .value_name = "WORK"}};
inline constexpr Positional kId[] = {
    {.name = "id", .value_name = "ID", .kind = ValueKind::Ulid, .required = true}};

inline constexpr Command kSubcommands[] = {
    {.name = "run",
     .about = "Persist intent, then dispatch an independently supervised local command at most once per key",
     .options = kRunOptions,
     .positionals = kRunPositionals},
    {.name = "register",
     .about = "Register an external execution reference; its outcome remains unverified",
     .options = kRegisterOptions},
    {.name = "report",
     .about = "Record a bounded ExternalExecutionReport JSON file; never changes supervisor facts",
     .options = kReportOptions},
    {.name = "report-status",
     .about = "Look up the immutable report receipt before retrying after a lost response",
     .options = kReportStatusOptions},
    {.name = "list", .options = kListOptions},
    {.name = "show", .positionals = kId},
    {.name = "inspect",
     .about = "Verify a managed supervisor/result without restarting or killing any command",
     .positionals = kId},
    {.name = "worker", .positionals = kId, .hidden = true},
};
}  // namespace execution_grammar

inline constexpr core::args::Command kExecutionCommand{
    .name = "execution",
    .about = "Register, run and inspect executions that can outlive the calling session",
    .subcommands = execution_grammar::kSubcommands,
    .subcommand_required = true,
};

// The runners of the tree's operations.
std::span<const OperationRunner> execution_runners();

}  // namespace kiv::cli::execution
