#include "kiv/branch_command.hpp"

#include <utility>

#include "kiv/branch_handlers.hpp"
#include "kiv/field_reader.hpp"

namespace kiv::cli {
namespace {

using core::args::Matches;
using core::args::ParseError;

std::expected<BranchShowArgs, ParseError> read_branch_show_args(const Matches& m) {
  FieldReader r(m);
  BranchShowArgs a;
  a.reference = r.optional_text("reference");
  a.close_plan = r.flag("close-plan");
  return r.finish(std::move(a));
}

std::expected<BranchContextCommandArgs, ParseError> read_context_args(const Matches& m) {
  FieldReader r(m);
  BranchContextCommandArgs a;
  a.reference = r.text("reference");
  auto context = read_branch_context_args(m);
  if (!context) return std::unexpected(std::move(context).error());
  a.context = std::move(*context);
  return r.finish(std::move(a));
}

std::expected<BranchDeltaArgs, ParseError> read_branch_delta_args(const Matches& m) {
  FieldReader r(m);
  BranchDeltaArgs a;
  a.reference = r.text("reference");
  a.work = r.optional_text("work");
  a.session = r.optional_text("session");
  a.agent = r.optional_text("agent");
  a.event_limit = r.number("event-limit");
  a.entity_limit = r.number("entity-limit");
  return r.finish(std::move(a));
}

using BranchReader = std::expected<BranchCommand, ParseError> (*)(const Matches&);
constexpr BranchReader kBranchReaders[] = {
    read_into<BranchCommand, read_args<runtime::branch::BranchCreateArgs>>,
    read_into<BranchCommand, read_args<runtime::branch::BranchListArgs>>,
    read_into<BranchCommand, read_branch_show_args>,
    read_into<BranchCommand, read_args<runtime::branch::BranchCloseArgs>>,
    read_into<BranchCommand, read_context_args>,
    read_into<BranchCommand, read_branch_delta_args>,
    read_into<BranchCommand, read_args<runtime::branch::BranchSwitchArgs>>,
};
static_assert(std::size(kBranchReaders) == std::size(branch_grammar::kSubcommands));

}  // namespace

std::expected<BranchCommand, ParseError> read_branch_command(const Matches& branch) {
  auto chosen = chosen_subcommand(branch, branch_grammar::kSubcommands);
  if (!chosen) return std::unexpected(std::move(chosen).error());
  return kBranchReaders[chosen->index](*chosen->matches);
}

namespace {

// Parallel to the subcommand table; one entry per line.
constexpr SubcommandRunner kBranchRunners[] = {
    run_suboperation<runtime::branch::BranchCreateArgs, run_branch_create>,
    run_suboperation<runtime::branch::BranchListArgs, run_branch_list>,
    run_read_suboperation<read_branch_show_args, run_branch_show>,
    run_suboperation<runtime::branch::BranchCloseArgs, run_branch_close>,
    run_read_suboperation<read_context_args, run_branch_context>,
    run_read_suboperation<read_branch_delta_args, run_branch_delta>,
    run_suboperation<runtime::branch::BranchSwitchArgs, run_branch_switch>,
};
static_assert(std::size(kBranchRunners) == std::size(branch_grammar::kSubcommands));

}  // namespace

CommandOutcome run_branch_command(const GlobalOptions& globals, const Matches& matches) {
  return run_subcommand(globals, matches, branch_grammar::kSubcommands, kBranchRunners);
}

}  // namespace kiv::cli
