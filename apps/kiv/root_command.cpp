#include "kiv/root_command.hpp"

#include <array>

#include "kiv/artifact_handlers.hpp"
#include "kiv/batch_command.hpp"
#include "kiv/branch_command.hpp"
#include "kiv/capabilities_command.hpp"
#include "kiv/catalog_handlers.hpp"
#include "kiv/client/client_command.hpp"
#include "kiv/context_command.hpp"
#include "kiv/doctor_handler.hpp"
#include "kiv/document_command.hpp"
#include "kiv/drill_handlers.hpp"
#include "kiv/event_command.hpp"
#include "kiv/event_handlers.hpp"
#include "kiv/execution/execution_command.hpp"
#include "kiv/frame/operation_runner.hpp"
#include "kiv/host_command.hpp"
#include "kiv/mutation_handlers.hpp"
#include "kiv/object_command.hpp"
#include "kiv/onboarding/init_command.hpp"
#include "kiv/onboarding/intake_command.hpp"
#include "kiv/onboarding/onboarding_commands.hpp"
#include "kiv/operator_commands.hpp"
#include "kiv/organization_command.hpp"
#include "kiv/proposal_command.hpp"
#include "kiv/record_commands.hpp"
#include "kiv/record_handlers.hpp"
#include "kiv/recovery_handler.hpp"
#include "kiv/runtime_snapshot/runtime_command.hpp"
#include "kiv/runtime_snapshot/runtime_dispatch.hpp"
#include "kiv/search_command.hpp"
#include "kiv/session_command.hpp"
#include "kiv/source_command.hpp"
#include "kiv/status_command.hpp"
#include "kiv/work_command.hpp"
#include "kiv/workspace_command.hpp"

namespace kiv::cli {
namespace {

using core::args::Command;
using core::args::Option;
using core::args::ValueKind;
using runtime::operations::Operation;

constexpr Option kRootOptions[] = {
    {.name = "project",
     .kind = ValueKind::Path,
     .value_name = "PROJECT",
     .default_value = ".",
     .global = true},
    {.name = "json", .kind = ValueKind::Flag, .global = true},
};

// A top-level command and the runner behind it; a command whose handler is not
// built yet reads its record and is then refused as not implemented.
struct TopLevel {
  Command command;
  CommandRunner run = run_not_implemented;
};

// In help order.
constexpr TopLevel kTopLevel[] = {
    {runtime_snapshot::kRuntimeCommand, runtime_snapshot::run_runtime_command},
    {kOrganizationCommand, run_organization_command},
    {kBatchCommand, run_batch_command},
    {kHostCommand, run_host_command},
    {kDocumentCommand, run_document_command},
    {kCapabilitiesCommand, run_operation<CapabilitiesInput, run_capabilities>},
    {onboarding::kInitCommand, run_operation<onboarding::InitInput, onboarding::run_init>},
    {onboarding::kIntakeCommand, run_read_operation<onboarding::read_intake_command, run_intake>},
    {client::kClientCommand, run_read_operation<client::read_client_command, client::run>},
    {execution::kExecutionCommand, execution::run_execution_command},
    {runtime_snapshot::kRecoveryCommand,
     run_read_operation<runtime_snapshot::read_recovery_command, run_recovery>},
    {kSourceCommand, run_source_command},
    {kStatusCommand, run_operation<Operation::Status, run_status>},
    {kReadyCommand, run_operation<Operation::Ready, run_ready>},
    {kWorkCommand, run_work_command},
    {kSessionCommand, run_session_command},
    {kEvidenceCommand, run_read_operation<read_evidence_command, run_evidence>},
    {kDecisionCommand, run_read_operation<read_decision_command, run_decision>},
    {kArtifactCommand, run_artifact_command},
    {kContextCommand, run_context_command},
    {kObjectCommand, run_object_command},
    {kEventCommand, run_event_command},
    {kSearchCommand, run_read_operation<read_search_args, run_search>},
    {kProposalCommand, run_proposal_command},
    {kBranchCommand, run_branch_command},
    {kDoctorCommand, run_doctor_command},
    {kWorkspaceCommand, run_read_operation<read_workspace_args, workspace::run>},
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

const Command& frame::cli_command() {
  return kRoot;
}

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
