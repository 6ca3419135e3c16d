// `kiv branch`: Agent Work Branches, the named runtime work identities that
// are created, listed, read, closed, compiled into context, compared since
// their fork and selected, all without touching the Git checkout. The
// grammar and the runners of its operations; the records are in
// branch_args.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "core/args/command_table.hpp"
#include "core/args/matches.hpp"
#include "kiv/branch/branch_args.hpp"
#include "kiv/contexts/context_command.hpp"
#include "kiv/frame/dispatch.hpp"

namespace kiv::cli::inline branch {

namespace branch_grammar {
using core::args::Command;
using core::args::Option;
using core::args::Positional;
using core::args::ValueKind;

// Who makes a change, why, and at which revision they decided it.
inline constexpr Option kAttribution[] = {
    {.name = "actor", .value_name = "ACTOR", .required = true},
    {.name = "reason", .value_name = "REASON", .required = true},
    {.name = "expected-revision",
     .kind = ValueKind::Unsigned,
     .value_name = "EXPECTED_REVISION",
     .required = true},
};

// Only create takes a name, since it makes a new branch. The other selectors are references, and
// show accepts either a branch's name or its ID as one.
inline constexpr Positional kName[] = {{.name = "name", .value_name = "NAME", .required = true}};
inline constexpr Positional kReference[] = {
    {.name = "reference", .value_name = "REFERENCE", .required = true}};
// When left out, the record's reference stays empty and the handler resolves it to the current
// branch, or to main when none is selected.
inline constexpr Positional kOptionalReference[] = {{.name = "reference", .value_name = "REFERENCE"}};

// Both are optional. A branch created without them is printed with parent main and an unbound Git
// ref.
inline constexpr Option kCreateHead[] = {
    {.name = "parent", .value_name = "PARENT"},
    {.name = "git-ref", .value_name = "GIT_REF"},
};
// The grammar checks only that offset and limit are unsigned numbers; the status text and the
// range 1..1000 are left to the handler. So `--limit 5000` parses and is then refused when the
// list is run.
inline constexpr Option kListOptions[] = {
    {.name = "status", .value_name = "STATUS"},
    {.name = "offset", .kind = ValueKind::Unsigned, .value_name = "OFFSET", .default_value = "0"},
    {.name = "limit", .kind = ValueKind::Unsigned, .value_name = "LIMIT", .default_value = "50"},
};
// A flag takes no value: its presence sets the record's field to true, and `--close-plan=yes` is a
// parse error.
inline constexpr Option kShowOptions[] = {{.name = "close-plan", .kind = ValueKind::Flag}};
// The input file has no default, so leaving it out fails at parsing, before any file or store is
// touched. A close without `--into` goes into main.
inline constexpr Option kCloseHead[] = {
    {.name = "input",
     .kind = ValueKind::Path,
     .value_name = "INPUT",
     .help = "Examples: docs/INPUTS.md",
     .required = true},
    {.name = "into", .value_name = "INTO", .default_value = "main"},
};
// The two limits take their default text from the constants of the delta code, so the command line
// cannot drift from them when they change. The session is parsed as a ULID, so a malformed one is
// refused here, while work and agent are free text.
inline constexpr Option kDeltaOptions[] = {
    {.name = "work", .value_name = "WORK"},
    {.name = "session", .kind = ValueKind::Ulid, .value_name = "SESSION"},
    {.name = "agent", .value_name = "AGENT"},
    {.name = "event-limit",
     .kind = ValueKind::Unsigned,
     .value_name = "EVENT_LIMIT",
     .default_value = core::args::decimal<context::delta::kDefaultEventLimit>},
    {.name = "entity-limit",
     .kind = ValueKind::Unsigned,
     .value_name = "ENTITY_LIMIT",
     .default_value = core::args::decimal<context::delta::kDefaultEntityLimit>},
};

// The command's own options come first and the shared attribution after them. Create and close
// therefore demand the same actor, reason and expected revision as switch, which uses the
// attribution list alone.
inline constexpr auto kCreateOptions = core::args::join_options(kCreateHead, kAttribution);
inline constexpr auto kCloseOptions = core::args::join_options(kCloseHead, kAttribution);

// In help order.
inline constexpr Command kSubcommands[] = {
    {.name = "create",
     .about = "Create runtime work identity at the current revision; never creates a Git branch",
     .options = kCreateOptions,
     .positionals = kName},
    {.name = "list",
     .about = "List retained work branches; main is the existing baseline, represented by a null ID",
     .options = kListOptions},
    {.name = "show",
     .about = "Read a branch and its creation/Git receipt; omit the selector for the current branch",
     .options = kShowOptions,
     .positionals = kOptionalReference},
    {.name = "close",
     .about = "Record an external merge or abandonment, settle every listed loop, then close atomically",
     .options = kCloseOptions,
     .positionals = kReference},
    {.name = "context",
     .about = "Compile shared current source facts plus this named branch's runtime delta since fork",
     .options = context_grammar::kBranchContextOptions,
     .positionals = kReference},
    {.name = "delta",
     .about = "Inspect source changes and exact-branch runtime summaries since fork, without switching",
     .options = kDeltaOptions,
     .positionals = kReference},
    {.name = "switch",
     .about = "Select defaults for later operations. Existing sessions and claims keep their branch",
     .options = kAttribution,
     .positionals = kReference},
};
}  // namespace branch_grammar

// A bare `kiv branch` runs nothing: because a subcommand is required, the parser answers with the
// help instead.
inline constexpr core::args::Command kBranchCommand{
    .name = "branch",
    .about = "Create, inspect or select an Agent Work Branch without changing Git checkout",
    .subcommands = branch_grammar::kSubcommands,
    .subcommand_required = true,
};

// The runners of the tree's operations.
std::span<const OperationRunner> branch_runners();

// clang-format off
}  // namespace kiv::cli::branch
// clang-format on
