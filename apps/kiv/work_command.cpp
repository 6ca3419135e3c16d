#include "kiv/work_command.hpp"

#include <array>
#include <utility>

#include "kiv/frame/field_reader.hpp"
#include "kiv/mutation_handlers.hpp"
#include "kiv/work_actions.hpp"
#include "kiv/work_claims.hpp"
#include "kiv/work_management.hpp"
#include "kiv/work_prepare.hpp"
#include "kiv/work_reads.hpp"

namespace kiv::cli {
namespace {

using core::args::Matches;
using core::args::ParseError;

using ArgsReader = std::expected<WorkCommand::Args, ParseError> (*)(const Matches&);

struct WorkSubcommandReader {
  WorkSubcommand subcommand;
  ArgsReader read;
};

// Parallel to the subcommand table.
constexpr WorkSubcommandReader kWorkReaders[] = {
    {WorkSubcommand::Edit, read_into<WorkCommand::Args, read_args<EditArgs>>},
    {WorkSubcommand::Graph, read_into<WorkCommand::Args, read_args<WorkGraphInput>>},
    {WorkSubcommand::Assess, read_into<WorkCommand::Args, read_args<runtime::management::AssessInput>>},
    {WorkSubcommand::Manage, read_into<WorkCommand::Args, read_args<runtime::management::ManageInput>>},
    {WorkSubcommand::Prepare, read_into<WorkCommand::Args, read_args<PrepareArgs>>},
    {WorkSubcommand::PrepareCompletion, read_into<WorkCommand::Args, read_args<CompletionArgs>>},
    {WorkSubcommand::Create, read_into<WorkCommand::Args, read_args<WorkCreateArgs>>},
    {WorkSubcommand::CreateStatus, read_into<WorkCommand::Args, read_args<WorkCreateStatusArgs>>},
    {WorkSubcommand::CreateRecover, read_into<WorkCommand::Args, read_args<WorkCreateRecoverArgs>>},
    {WorkSubcommand::Progress, read_into<WorkCommand::Args, read_args<ActionArgs>>},
    {WorkSubcommand::Block, read_into<WorkCommand::Args, read_args<ActionArgs>>},
    {WorkSubcommand::Unblock, read_into<WorkCommand::Args, read_args<ActionArgs>>},
    {WorkSubcommand::Cancel, read_into<WorkCommand::Args, read_args<ActionArgs>>},
    {WorkSubcommand::Reopen, read_into<WorkCommand::Args, read_args<ActionArgs>>},
    {WorkSubcommand::Complete, read_into<WorkCommand::Args, read_args<CompleteArgs>>},
    {WorkSubcommand::Claim, read_into<WorkCommand::Args, read_args<runtime::session::ClaimArgs>>},
    {WorkSubcommand::Release, read_into<WorkCommand::Args, read_args<runtime::session::ReleaseArgs>>},
    {WorkSubcommand::History, read_into<WorkCommand::Args, read_args<runtime::session::HistoryArgs>>},
    {WorkSubcommand::Handoff, read_into<WorkCommand::Args, read_args<runtime::session::HandoffArgs>>},
    {WorkSubcommand::Show, read_into<WorkCommand::Args, read_args<WorkShowInput>>},
};
static_assert(std::size(kWorkReaders) == std::size(work_grammar::kSubcommands));

}  // namespace

std::expected<WorkCommand, ParseError> read_work_command(const Matches& work) {
  auto chosen = chosen_subcommand(work, work_grammar::kSubcommands);
  if (!chosen) return std::unexpected(std::move(chosen).error());
  const WorkSubcommandReader& reader = kWorkReaders[chosen->index];
  auto args = reader.read(*chosen->matches);
  if (!args) return std::unexpected(std::move(args).error());
  return WorkCommand{reader.subcommand, std::move(*args)};
}

namespace {

// Parallel to the subcommand table; one entry per line.
constexpr SubcommandRunner kWorkRunners[] = {
    run_suboperation<EditArgs, run_work_edit>,
    run_suboperation<WorkGraphInput, run_work_graph>,
    run_suboperation<runtime::management::AssessInput, run_work_assess>,
    run_suboperation<runtime::management::ManageInput, run_work_manage>,
    run_suboperation<PrepareArgs, run_work_prepare>,
    run_suboperation<CompletionArgs, run_work_prepare_completion>,
    run_suboperation<WorkCreateArgs, run_work_create>,
    run_suboperation<WorkCreateStatusArgs, run_work_create_status>,
    run_suboperation<WorkCreateRecoverArgs, run_work_create_recover>,
    run_suboperation<ActionArgs, run_work_action_of<core::WorkAction::Progress>>,
    run_suboperation<ActionArgs, run_work_action_of<core::WorkAction::Block>>,
    run_suboperation<ActionArgs, run_work_action_of<core::WorkAction::Unblock>>,
    run_suboperation<ActionArgs, run_work_action_of<core::WorkAction::Cancel>>,
    run_suboperation<ActionArgs, run_work_action_of<core::WorkAction::Reopen>>,
    run_suboperation<CompleteArgs, run_work_complete>,
    run_suboperation<runtime::session::ClaimArgs, run_work_claim>,
    run_suboperation<runtime::session::ReleaseArgs, run_work_release>,
    run_suboperation<runtime::session::HistoryArgs, run_work_history>,
    run_suboperation<runtime::session::HandoffArgs, run_work_handoff>,
    run_suboperation<WorkShowInput, run_work_show>,
};
static_assert(std::size(kWorkRunners) == std::size(work_grammar::kSubcommands));

}  // namespace

CommandOutcome run_work_command(const GlobalOptions& globals, const Matches& matches) {
  return run_subcommand(globals, matches, work_grammar::kSubcommands, kWorkRunners);
}

}  // namespace kiv::cli
