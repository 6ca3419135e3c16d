#include "kiv/root_command.hpp"

#include <array>

#include "kiv/branch_command.hpp"
#include "kiv/context_command.hpp"
#include "kiv/proposal_command.hpp"
#include "kiv/session_command.hpp"
#include "kiv/status_command.hpp"
#include "kiv/work_command.hpp"

namespace kiv::cli {
namespace {

using core::args::Command;
using core::args::Option;
using core::args::ValueKind;

constexpr Option kRootOptions[] = {
    {.name = "project", .kind = ValueKind::Path, .value_name = "PROJECT", .default_value = ".", .global = true},
    {.name = "json", .kind = ValueKind::Flag, .global = true},
};

// A top-level command and the runner behind it; commands whose grammar and
// handler are not built yet read no record and are refused as not implemented.
struct TopLevel {
  Command command;
  CommandRunner run = run_not_implemented;
};

constexpr Command required_subcommand(std::string_view name, std::string_view about) {
  return Command{.name = name, .about = about, .subcommand_required = true};
}

constexpr Command runs_bare(std::string_view name, std::string_view about) {
  return Command{.name = name, .about = about};
}

// In help order.
constexpr TopLevel kTopLevel[] = {
    {required_subcommand("runtime", "Inspect, back up and explicitly restore a matching local runtime")},
    {required_subcommand("organization", "Maintain explicitly mapped project phase, scope and focus")},
    {required_subcommand("batch", "Preview and apply a bounded batch of source edits")},
    {required_subcommand("host", "Save explicit host edits with durable request identity and provenance")},
    {required_subcommand("document", "Edit registered Markdown documents or create source-backed drafts")},
    {runs_bare("capabilities", "Negotiate host capabilities without opening a project or its database")},
    {runs_bare("init", "Preview source authority mapping; --accept initializes using the reviewed mapping")},
    {required_subcommand("intake", "Diagnose project organization and recheck readiness after source edits")},
    {required_subcommand("client", "Bind client conversations and persist lifecycle checkpoints")},
    {required_subcommand("execution", "Register, run and inspect executions that can outlive the calling session")},
    {required_subcommand("recovery", "Inspect saved work and verify execution evidence before resuming")},
    {required_subcommand("source", "List, scan or index authoritative project sources")},
    {kStatusCommand, run_status_command},
    {kReadyCommand, run_ready_command},
    {kWorkCommand, run_work_command},
    {kSessionCommand, run_session_command},
    {required_subcommand("evidence", "Add evidence records or inspect a specific record and its report reference")},
    {required_subcommand("decision", "Inspect a specific authoritative decision")},
    {required_subcommand("artifact", "Import, inspect or explicitly read a registered artifact")},
    {kContextCommand, run_context_command},
    {required_subcommand("object", "Read one referenced goal, plan, rule, work item or checkpoint")},
    {required_subcommand("event", "Append validated events or inspect immutable events and bounded history")},
    {runs_bare("search", "Search bounded summaries, optionally filtering by entity type, status or work item")},
    {kProposalCommand, run_proposal_command},
    {kBranchCommand, run_branch_command},
    {runs_bare("doctor", "Diagnose project/database state; apply only explicitly selected runtime repairs")},
    {required_subcommand("workspace", "Share tracked project files between machines through an object store")},
};

template <size_t N>
constexpr std::array<Command, N> commands_of(const TopLevel (&top)[N]) {
  std::array<Command, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = top[i].command;
  return out;
}

constexpr auto kTopLevelCommands = commands_of(kTopLevel);

constexpr Command kRoot{
    .name = "kiv",
    .about = "Persistent work state and budgeted context for AI coding agents",
    .options = kRootOptions,
    .subcommands = kTopLevelCommands,
    .external_subcommands = true,
    .version = kVersion,
};

}  // namespace

const Command& cli_command() { return kRoot; }

Cli read_cli(const core::args::Matches& root) {
  Cli cli;
  cli.globals.project = std::string(root.text("project").value_or("."));
  cli.globals.json = root.flag("json");
  cli.command = root.subcommand();
  cli.external = root.external();
  return cli;
}

CommandRunner runner_for(std::string_view command_name) {
  for (const auto& top : kTopLevel) {
    if (top.command.name == command_name) return top.run;
  }
  return run_not_implemented;
}

}  // namespace kiv::cli
