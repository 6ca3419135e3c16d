#include "kiv/branch_command.hpp"

#include <utility>

#include "kiv/branch_handlers.hpp"
#include "kiv/frame/field_reader.hpp"

namespace kiv::cli {
namespace {

using core::args::Matches;
using core::args::ParseError;

}  // namespace

std::expected<BranchCommand, ParseError> read_branch_command(const Matches& branch) {
  return read_alternative<BranchCommand, branch_grammar::kSubcommands>(branch);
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
