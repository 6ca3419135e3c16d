// `kiv context`: the delta since a baseline, the budgeted compilation and the
// bootstrap of an agent's working context. Their grammar, their records and
// the compile options that `branch context` mounts too.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/args/command_table.hpp"
#include "core/args/matches.hpp"
#include "kiv/dispatch.hpp"

namespace kiv::cli {

// The baseline is a checkpoint or a revision, never both.
struct ContextDeltaArgs {
  std::optional<std::string> work;
  std::optional<std::string> session;  // ULIDs, upper case
  std::optional<std::string> agent;
  std::optional<std::string> checkpoint;
  std::optional<uint64_t> after_revision;
  uint64_t event_limit = 12;
  uint64_t entity_limit = 24;
  bool operator==(const ContextDeltaArgs&) const = default;
};

// An absent path or tag list is "not given"; an absent goal list is empty.
struct CompileArgs {
  std::optional<std::string> work;
  std::optional<std::string> session;
  bool detached = false;
  std::optional<std::string> agent;
  std::optional<std::string> branch;  // a ULID, upper case
  std::vector<std::string> goal;
  std::optional<std::vector<std::string>> path;
  std::optional<std::vector<std::string>> tag;
  std::optional<std::string> source_sha;
  std::string intent = "work";
  uint64_t budget = 5000;
  std::optional<std::string> checkpoint;
  std::optional<uint64_t> after_revision;
  bool operator==(const CompileArgs&) const = default;
};

struct BootstrapArgs {
  std::optional<std::string> work;
  std::optional<std::string> session;
  std::optional<std::string> agent;
  uint64_t budget = 1000;
  bool operator==(const BootstrapArgs&) const = default;
};

// The compile options of `branch context`; the branch is its reference.
struct BranchContextArgs {
  std::optional<std::string> work;
  std::optional<std::string> session;
  bool detached = false;
  std::optional<std::string> agent;
  std::vector<std::string> goal;
  std::optional<std::vector<std::string>> path;
  std::optional<std::vector<std::string>> tag;
  std::optional<std::string> source_sha;
  std::string intent = "work";
  uint64_t budget = 5000;
  bool operator==(const BranchContextArgs&) const = default;
};

// In help order.
using ContextCommand = std::variant<ContextDeltaArgs, CompileArgs, BootstrapArgs>;

namespace context_grammar {
using core::args::Command;
using core::args::Option;
using core::args::ValueKind;

inline constexpr std::string_view kAfterRevision[] = {"after-revision"};

inline constexpr Option kWorkSession[] = {
    {.name = "work", .value_name = "WORK"},
    {.name = "session", .kind = ValueKind::Ulid, .value_name = "SESSION"},
};
inline constexpr Option kAgent[] = {{.name = "agent", .value_name = "AGENT"}};
inline constexpr Option kBaseline[] = {
    {.name = "checkpoint", .kind = ValueKind::Ulid, .value_name = "CHECKPOINT", .conflicts = kAfterRevision},
    {.name = "after-revision", .kind = ValueKind::Unsigned, .value_name = "AFTER_REVISION"},
};
inline constexpr Option kDeltaLimits[] = {
    {.name = "event-limit", .kind = ValueKind::Unsigned, .value_name = "EVENT_LIMIT", .default_value = "12"},
    {.name = "entity-limit",
     .kind = ValueKind::Unsigned,
     .value_name = "ENTITY_LIMIT",
     .default_value = "24"},
};
// What the context is narrowed to and its budget; shared with `branch context`.
inline constexpr Option kScopeAndBudget[] = {
    {.name = "goal", .value_name = "GOAL", .repeatable = true},
    {.name = "path", .value_name = "PATH", .repeatable = true},
    {.name = "tag", .value_name = "TAG", .repeatable = true},
    {.name = "source-sha", .value_name = "SOURCE_SHA"},
    {.name = "intent", .value_name = "INTENT", .default_value = "work"},
    {.name = "budget", .kind = ValueKind::Unsigned, .value_name = "BUDGET", .default_value = "5000"},
};
inline constexpr Option kCompileSelection[] = {
    {.name = "detached",
     .kind = ValueKind::Flag,
     .help = "Compile without selecting an active runtime session"},
    {.name = "agent", .value_name = "AGENT"},
    {.name = "branch", .kind = ValueKind::Ulid, .value_name = "BRANCH"},
};
inline constexpr Option kBranchSelection[] = {
    {.name = "detached", .kind = ValueKind::Flag},
    {.name = "agent", .value_name = "AGENT"},
};
inline constexpr Option kBootstrapBudget[] = {
    {.name = "budget", .kind = ValueKind::Unsigned, .value_name = "BUDGET", .default_value = "1000"},
};

inline constexpr auto kDeltaOptions = core::args::join_options(kWorkSession, kAgent, kBaseline, kDeltaLimits);
inline constexpr auto kCompileOptions =
    core::args::join_options(kWorkSession, kCompileSelection, kScopeAndBudget, kBaseline);
inline constexpr auto kBootstrapOptions = core::args::join_options(kWorkSession, kAgent, kBootstrapBudget);
inline constexpr auto kBranchContextOptions =
    core::args::join_options(kWorkSession, kBranchSelection, kScopeAndBudget);

// In help order; parallel to the alternatives of ContextCommand.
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

inline constexpr core::args::Command kContextCommand{
    .name = "context",
    .about = "Compile revision-bound context after refreshing project sources",
    .subcommands = context_grammar::kSubcommands,
    .subcommand_required = true,
};

// The parsed `context` command, from the parse results of `context`.
std::expected<ContextCommand, core::args::ParseError> read_context_command(
    const core::args::Matches& context);
// The compile options of `branch context`, from its parse results.
std::expected<BranchContextArgs, core::args::ParseError> read_branch_context_args(
    const core::args::Matches& matches);

CommandOutcome run_context_command(const GlobalOptions& globals, const core::args::Matches& matches);

}  // namespace kiv::cli
