/*
 * Joins the top-level commands of `kiv` to the rows that run their operations, and builds the
 * parser's grammar from the same table, so that a command listed once is both parsed and
 * dispatched. `read_cli` splits a parsed line into global options and the chosen command.
 * `run_command` then turns the command words into an operation and searches the runner tables for
 * its row. A command without a row falls to its bare runner, to a missing-subcommand error or to
 * the not-implemented outcome. The tables are constants, so no state passes from one call to the
 * next.
 */
#include "kiv/root_command.hpp"

#include <array>
#include <cstddef>

#include "kiv/branch/branch_command.hpp"
#include "kiv/capabilities_command.hpp"
#include "kiv/catalog/catalog_handlers.hpp"
#include "kiv/catalog/object_command.hpp"
#include "kiv/catalog/search_command.hpp"
#include "kiv/client/client_command.hpp"
#include "kiv/contexts/context_command.hpp"
#include "kiv/doctor/doctor_handler.hpp"
#include "kiv/doctor/operator_commands.hpp"
#include "kiv/event/event_command.hpp"
#include "kiv/event/event_handlers.hpp"
#include "kiv/execution/execution_command.hpp"
#include "kiv/frame/operation_runner.hpp"
#include "kiv/mutation/batch_command.hpp"
#include "kiv/mutation/document_command.hpp"
#include "kiv/mutation/host_command.hpp"
#include "kiv/mutation/mutation_handlers.hpp"
#include "kiv/mutation/organization_command.hpp"
#include "kiv/onboarding/init_command.hpp"
#include "kiv/onboarding/onboarding_commands.hpp"
#include "kiv/proposal/proposal_command.hpp"
#include "kiv/record/artifact_handlers.hpp"
#include "kiv/record/record_commands.hpp"
#include "kiv/record/record_handlers.hpp"
#include "kiv/runtime_snapshot/recovery_handler.hpp"
#include "kiv/runtime_snapshot/runtime_command.hpp"
#include "kiv/session/session_command.hpp"
#include "kiv/sources/source_command.hpp"
#include "kiv/status/status_command.hpp"
#include "kiv/work/work_command.hpp"
#include "kiv/workspace/workspace_command.hpp"

namespace kiv::cli {
namespace {

using core::args::Command;
using core::args::Option;
using core::args::ValueKind;
using runtime::operations::Operation;

// `read_cli` looks both options up by these names, and its fallback repeats the default `.`, so a
// change here has to be made there too.
constexpr Option kRootOptions[] = {
    {.name = "project",
     .kind = ValueKind::Path,
     .value_name = "PROJECT",
     .default_value = ".",
     .global = true},
    {.name = "json", .kind = ValueKind::Flag, .global = true},
};

// The operations of the top-level commands without subcommands.
constexpr OperationRunner kRootRunners[] = {
    runs<Operation::Capabilities, CapabilitiesInput, run_capabilities>(),
    runs_shared<Operation::Init, onboarding::InitInput, onboarding::run_init>(),
    runs_shared<Operation::Status, run_status>(),
    runs_shared<Operation::Ready, run_ready>(),
    runs_shared<Operation::Search, run_search>(),
};
// Five entries of `kTopLevel` share this function, so a search over that table can visit these
// rows more than once; that costs time but cannot change which row is found.
std::span<const OperationRunner> root_runners() {
  return kRootRunners;
}

// A top-level command and the rows of its operations, found through the
// operation its command words name, with the runner of its bare command where
// it runs without a subcommand (`doctor`).
struct TopLevel {
  Command command;
  CommandRunner bare = nullptr;
  // A function rather than a span, because the runner tables sit in other source files and only a
  // function's address is a constant here. `operation_runner` calls it without a null check, so an
  // entry must not leave it out.
  std::span<const OperationRunner> (*operations)() = nullptr;
};

// In help order.
constexpr TopLevel kTopLevel[] = {
    {runtime_snapshot::kRuntimeCommand, nullptr, runtime_snapshot::runtime_runners},
    {kOrganizationCommand, nullptr, organization_runners},
    {kBatchCommand, nullptr, batch_runners},
    {kHostCommand, nullptr, host_runners},
    {kDocumentCommand, nullptr, document_runners},
    {kCapabilitiesCommand, nullptr, root_runners},
    {onboarding::kInitCommand, nullptr, root_runners},
    {onboarding::kIntakeCommand, nullptr, intake_runners},
    {client::kClientCommand, nullptr, client::client_runners},
    {execution::kExecutionCommand, nullptr, execution::execution_runners},
    {runtime_snapshot::kRecoveryCommand, nullptr, runtime_snapshot::recovery_runners},
    {kSourceCommand, nullptr, source_runners},
    {kStatusCommand, nullptr, root_runners},
    {kReadyCommand, nullptr, root_runners},
    {kWorkCommand, nullptr, work_runners},
    {kSessionCommand, nullptr, session_runners},
    {kEvidenceCommand, nullptr, evidence_runners},
    {kDecisionCommand, nullptr, decision_runners},
    {kArtifactCommand, nullptr, artifact_runners},
    {kContextCommand, nullptr, context_runners},
    {kObjectCommand, nullptr, object_runners},
    {kEventCommand, nullptr, event_runners},
    {kSearchCommand, nullptr, root_runners},
    {kProposalCommand, nullptr, proposal_runners},
    {kBranchCommand, nullptr, branch_runners},
    {kDoctorCommand, run_operation<DoctorInput, run_doctor>, doctor_runners},
    {workspace::kWorkspaceCommand, nullptr, workspace::workspace_runners},
};

const TopLevel* top_level(std::string_view name) {
  for (const TopLevel& top : kTopLevel)
    if (top.command.name == name) return &top;
  return nullptr;
}

// `N` is deduced from the table, so the command list grows with `kTopLevel` and keeps its order.
template <size_t N>
constexpr std::array<Command, N> commands_of(const TopLevel (&top)[N]) {
  std::array<Command, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = top[i].command;
  return out;
}

// The grammar needs the commands side by side, while `kTopLevel` interleaves them with runners;
// hence this copy, which `kRoot` refers to.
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

const Command& frame::cli_command() {
  return kRoot;
}

// `cli.command` is a plain pointer obtained from `root`, not a copy, so keep the parse results
// alive while the `Cli` is in use.
Cli read_cli(const core::args::Matches& root) {
  Cli cli;
  cli.globals.project = std::string(root.text("project").value_or("."));
  cli.globals.json = root.flag("json");
  cli.command = root.subcommand();
  cli.external = root.external();
  return cli;
}

// Takes the first table that has the operation, whichever command it hangs on: `Operation::Status`
// already turns up at the `capabilities` entry, which shares `root_runners`, before the `status`
// entry is reached.
const OperationRunner* operation_runner(Operation operation) {
  for (const TopLevel& top : kTopLevel)
    if (const OperationRunner* runner = find_runner(top.operations(), operation)) return runner;
  return nullptr;
}

// Null has two causes here: the words name no operation, or they name one that has no row in the
// tables.
const OperationRunner* operation_runner(const core::args::Matches& command) {
  const auto operation = runtime::operations::operation_of_command(command_words(command));
  return operation ? operation_runner(*operation) : nullptr;
}

// The operation lookup comes first, so a command with its own row, such as `status`, runs even
// though it has no subcommand; the bare runner is a fallback.
CommandOutcome run_command(const GlobalOptions& globals, const core::args::Matches& command) {
  if (const OperationRunner* runner = operation_runner(command)) return runner->run(globals, command);
  if (command.subcommand() == nullptr) {
    const TopLevel* top = top_level(command.command().name);
    if (top != nullptr && top->bare != nullptr) return top->bare(globals, command);
    // The grammar requires a subcommand of every other tree.
    return std::unexpected(reader_error("a subcommand is required but one was not provided"));
  }
  // Reached only when a subcommand was given and its words led to no row.
  return run_not_implemented(globals, command);
}

}  // namespace kiv::cli
