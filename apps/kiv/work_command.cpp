/*
 * Connects the table of work subcommands to the code that reads their arguments and the code that
 * runs them. Two arrays follow the order of that table: one turns parsed matches into a tagged
 * WorkCommand, the other binds an argument type to its handler. Reading yields a typed command and
 * runs no handler, while running goes through the second array. Adding, removing or moving a
 * subcommand means changing the table and both arrays at the same index.
 */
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

// Parallel to the subcommand table.
constexpr ReadResult<WorkCommand> (*const kWorkReaders[])(const Matches&) = {
    read_tagged<WorkCommand, WorkSubcommand::Edit, EditArgs>,
    read_tagged<WorkCommand, WorkSubcommand::Graph, WorkGraphInput>,
    read_tagged<WorkCommand, WorkSubcommand::Assess, runtime::management::AssessInput>,
    read_tagged<WorkCommand, WorkSubcommand::Manage, runtime::management::ManageInput>,
    read_tagged<WorkCommand, WorkSubcommand::Prepare, PrepareArgs>,
    read_tagged<WorkCommand, WorkSubcommand::PrepareCompletion, CompletionArgs>,
    read_tagged<WorkCommand, WorkSubcommand::Create, WorkCreateArgs>,
    read_tagged<WorkCommand, WorkSubcommand::CreateStatus, WorkCreateStatusArgs>,
    read_tagged<WorkCommand, WorkSubcommand::CreateRecover, WorkCreateRecoverArgs>,
    read_tagged<WorkCommand, WorkSubcommand::Progress, ActionArgs>,
    read_tagged<WorkCommand, WorkSubcommand::Block, ActionArgs>,
    read_tagged<WorkCommand, WorkSubcommand::Unblock, ActionArgs>,
    read_tagged<WorkCommand, WorkSubcommand::Cancel, ActionArgs>,
    read_tagged<WorkCommand, WorkSubcommand::Reopen, ActionArgs>,
    read_tagged<WorkCommand, WorkSubcommand::Complete, CompleteArgs>,
    read_tagged<WorkCommand, WorkSubcommand::Claim, runtime::session::ClaimArgs>,
    read_tagged<WorkCommand, WorkSubcommand::Release, runtime::session::ReleaseArgs>,
    read_tagged<WorkCommand, WorkSubcommand::History, runtime::session::HistoryArgs>,
    read_tagged<WorkCommand, WorkSubcommand::Handoff, runtime::session::HandoffArgs>,
    read_tagged<WorkCommand, WorkSubcommand::Show, WorkShowInput>,
};
// Compares lengths only, so a missing row stops the build but two swapped rows do not. The order
// has to be kept by hand: Edit is at index 0 and Show at index 19.
static_assert(std::size(kWorkReaders) == std::size(work_grammar::kSubcommands));

}  // namespace

// Parses without running anything. The result is the chosen subcommand's arguments under its own
// tag, or a ParseError.
std::expected<WorkCommand, ParseError> read_work_command(const Matches& work) {
  return read_chosen(work, work_grammar::kSubcommands, kWorkReaders);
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
// Again only the length is checked. The rows for Block and Unblock both take ActionArgs, so
// exchanging them would still compile and would run the opposite action.
static_assert(std::size(kWorkRunners) == std::size(work_grammar::kSubcommands));

}  // namespace

// Picks the handler by the subcommand's place in the table, which is why kWorkRunners must match
// it row for row.
CommandOutcome run_work_command(const GlobalOptions& globals, const Matches& matches) {
  return run_subcommand(globals, matches, work_grammar::kSubcommands, kWorkRunners);
}

}  // namespace kiv::cli
