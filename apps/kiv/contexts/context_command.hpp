// `kiv context`: the delta since a baseline, the budgeted compilation and the
// bootstrap of an agent's working context. Their grammar and the compile
// options that `branch context` mounts too; the records are in context_args.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/args/command_table.hpp"
#include "core/args/matches.hpp"
#include "kiv/contexts/context_args.hpp"
#include "kiv/frame/dispatch.hpp"
#include "runtime/working_context/context_inputs.hpp"

namespace kiv::cli::inline contexts {

namespace context_grammar {
using core::args::Command;
using core::args::decimal;
using core::args::Option;
using core::args::ValueKind;

// Has to match the name of the second option in kBaseline, which `checkpoint` refuses to be
// combined with.
inline constexpr std::string_view kAfterRevision[] = {"after-revision"};

// Heads all four joined lists below, so a change here reaches delta, compile, bootstrap and
// `branch context` together.
inline constexpr Option kWorkSession[] = {
    {.name = "work", .value_name = "WORK"},
    {.name = "session", .kind = ValueKind::Ulid, .value_name = "SESSION"},
};
// For delta and bootstrap. The selection groups of compile and `branch context` hold an `agent` of
// their own, so joining this one there would list the name twice.
inline constexpr Option kAgent[] = {{.name = "agent", .value_name = "AGENT"}};
// Declaring the conflict on one side is enough: the parser refuses the pair in either order. Both
// options may also be left out.
inline constexpr Option kBaseline[] = {
    {.name = "checkpoint", .kind = ValueKind::Ulid, .value_name = "CHECKPOINT", .conflicts = kAfterRevision},
    {.name = "after-revision", .kind = ValueKind::Unsigned, .value_name = "AFTER_REVISION"},
};
// The defaults come from the context library's constants, so a new limit there changes the command
// line with it. A limit of 0 is accepted as a value and does not fall back to the default.
inline constexpr Option kDeltaLimits[] = {
    {.name = "event-limit",
     .kind = ValueKind::Unsigned,
     .value_name = "EVENT_LIMIT",
     .default_value = decimal<context::delta::kDefaultEventLimit>},
    {.name = "entity-limit",
     .kind = ValueKind::Unsigned,
     .value_name = "ENTITY_LIMIT",
     .default_value = decimal<context::delta::kDefaultEntityLimit>},
};
// What the context is narrowed to and its budget; shared with `branch context`.
// The lists fill the members the compile tool publishes under plural names.
inline constexpr Option kScopeAndBudget[] = {
    {.name = "goal", .value_name = "GOAL", .repeatable = true, .member = "goals"},
    {.name = "path", .value_name = "PATH", .repeatable = true, .member = "paths"},
    {.name = "tag", .value_name = "TAG", .repeatable = true, .member = "tags"},
    {.name = "source-sha", .value_name = "SOURCE_SHA"},
    {.name = "intent", .value_name = "INTENT", .default_value = context::request::kDefaultIntent},
    {.name = "budget",
     .kind = ValueKind::Unsigned,
     .value_name = "BUDGET",
     .default_value = decimal<context::kDefaultTokenBudget>},
};
// `detached` declares no conflict with `session`, and a line that gives both is accepted.
// Bootstrap does not join this group, so it refuses `--detached` as unknown.
inline constexpr Option kCompileSelection[] = {
    {.name = "detached",
     .kind = ValueKind::Flag,
     .help = "Compile without selecting an active runtime session"},
    {.name = "agent", .value_name = "AGENT"},
    {.name = "branch", .kind = ValueKind::Ulid, .value_name = "BRANCH"},
};
// Like kCompileSelection but without `branch`, because `branch context` takes the branch as its
// own reference.
inline constexpr Option kBranchSelection[] = {
    {.name = "detached", .kind = ValueKind::Flag},
    {.name = "agent", .value_name = "AGENT"},
};
// Kept apart from kScopeAndBudget because bootstrap has its own default, 1000 where compile has
// 5000, and takes none of the narrowing options such as `--goal`.
inline constexpr Option kBootstrapBudget[] = {
    {.name = "budget",
     .kind = ValueKind::Unsigned,
     .value_name = "BUDGET",
     .default_value = decimal<context::bootstrap::kDefaultBudget>},
};

inline constexpr auto kDeltaOptions = core::args::join_options(kWorkSession, kAgent, kBaseline, kDeltaLimits);
inline constexpr auto kCompileOptions =
    core::args::join_options(kWorkSession, kCompileSelection, kScopeAndBudget, kBaseline);
inline constexpr auto kBootstrapOptions = core::args::join_options(kWorkSession, kAgent, kBootstrapBudget);
// Leaves out kBaseline, so this list offers neither `--checkpoint` nor `--after-revision`,
// although BranchContextArgs is the same type as CompileArgs and has room for a baseline.
inline constexpr auto kBranchContextOptions =
    core::args::join_options(kWorkSession, kBranchSelection, kScopeAndBudget);

// In help order.
inline constexpr Command kSubcommands[] = {
    {.name = "delta",
     .about = "Refresh sources and summarize changes since a checkpoint, revision or selected session",
     .options = kDeltaOptions},
    {.name = "compile",
     .about = "Compile current work, hard facts, required context and explicit gaps within a token budget",
     .options = kCompileOptions},
    {.name = "bootstrap",
     .about = "Restore current work, critical rules and last checkpoint; compile L1 before execution",
     .options = kBootstrapOptions},
};
}  // namespace context_grammar

// With a subcommand required, a bare `context` ends in the help display and runs no operation.
inline constexpr core::args::Command kContextCommand{
    .name = "context",
    .about = "Compile revision-bound context after refreshing project sources",
    .subcommands = context_grammar::kSubcommands,
    .subcommand_required = true,
};

// The runners of the tree's operations.
std::span<const OperationRunner> context_runners();

// clang-format off
}  // namespace kiv::cli::contexts
// clang-format on
