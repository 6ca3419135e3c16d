#include "kiv/branch_command.hpp"

#include <utility>

#include "kiv/branch_handlers.hpp"
#include "kiv/frame/field_reader.hpp"

namespace kiv::cli {
namespace {

using core::args::Matches;
using core::args::ParseError;

using BranchReader = std::expected<BranchCommand, ParseError> (*)(const Matches&);
constexpr BranchReader kBranchReaders[] = {
    read_into<BranchCommand, read_args<runtime::branch::BranchCreateArgs>>,
    read_into<BranchCommand, read_args<runtime::branch::BranchListArgs>>,
    read_into<BranchCommand, read_args<BranchShowArgs>>,
    read_into<BranchCommand, read_args<runtime::branch::BranchCloseArgs>>,
    read_into<BranchCommand, read_args<BranchContextCommandArgs>>,
    read_into<BranchCommand, read_args<BranchDeltaArgs>>,
    read_into<BranchCommand, read_args<runtime::branch::BranchSwitchArgs>>,
};
static_assert(std::size(kBranchReaders) == std::size(branch_grammar::kSubcommands));

}  // namespace

std::expected<BranchCommand, ParseError> read_branch_command(const Matches& branch) {
  return read_chosen(branch, branch_grammar::kSubcommands, kBranchReaders);
}

namespace {

// Parallel to the subcommand table; one entry per line.
constexpr SubcommandRunner kBranchRunners[] = {
    run_suboperation<runtime::branch::BranchCreateArgs, run_branch_create>,
    run_suboperation<runtime::branch::BranchListArgs, run_branch_list>,
    run_suboperation<BranchShowArgs, run_branch_show>,
    run_suboperation<runtime::branch::BranchCloseArgs, run_branch_close>,
    run_suboperation<BranchContextCommandArgs, run_branch_context>,
    run_suboperation<BranchDeltaArgs, run_branch_delta>,
    run_suboperation<runtime::branch::BranchSwitchArgs, run_branch_switch>,
};
static_assert(std::size(kBranchRunners) == std::size(branch_grammar::kSubcommands));

}  // namespace

CommandOutcome run_branch_command(const GlobalOptions& globals, const Matches& matches) {
  return run_subcommand(globals, matches, branch_grammar::kSubcommands, kBranchRunners);
}

}  // namespace kiv::cli
