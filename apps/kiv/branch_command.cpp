#include "kiv/branch_command.hpp"

#include <utility>

#include "kiv/field_reader.hpp"

namespace kiv::cli {
namespace {

using core::args::Matches;
using core::args::ParseError;

std::expected<BranchCreateArgs, ParseError> read_branch_create_args(const Matches& m) {
  FieldReader r(m);
  BranchCreateArgs a;
  a.name = r.text("name");
  a.parent = r.optional_text("parent");
  a.git_ref = r.optional_text("git-ref");
  a.actor = r.text("actor");
  a.reason = r.text("reason");
  a.expected_revision = r.number("expected-revision");
  return r.finish(std::move(a));
}

std::expected<BranchListArgs, ParseError> read_branch_list_args(const Matches& m) {
  FieldReader r(m);
  BranchListArgs a;
  a.status = r.optional_text("status");
  a.offset = r.number("offset");
  a.limit = r.number("limit");
  return r.finish(std::move(a));
}

std::expected<BranchShowArgs, ParseError> read_branch_show_args(const Matches& m) {
  FieldReader r(m);
  BranchShowArgs a;
  a.reference = r.optional_text("reference");
  a.close_plan = r.flag("close-plan");
  return r.finish(std::move(a));
}

std::expected<BranchCloseArgs, ParseError> read_close_args(const Matches& m) {
  FieldReader r(m);
  BranchCloseArgs a;
  a.reference = r.text("reference");
  a.input = r.text("input");
  a.into = r.text("into");
  a.actor = r.text("actor");
  a.reason = r.text("reason");
  a.expected_revision = r.number("expected-revision");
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

std::expected<BranchSwitchArgs, ParseError> read_switch_args(const Matches& m) {
  FieldReader r(m);
  BranchSwitchArgs a;
  a.reference = r.text("reference");
  a.actor = r.text("actor");
  a.reason = r.text("reason");
  a.expected_revision = r.number("expected-revision");
  return r.finish(std::move(a));
}

using BranchReader = std::expected<BranchCommand, ParseError> (*)(const Matches&);
constexpr BranchReader kBranchReaders[] = {
    read_into<BranchCommand, read_branch_create_args>, read_into<BranchCommand, read_branch_list_args>,
    read_into<BranchCommand, read_branch_show_args>,   read_into<BranchCommand, read_close_args>,
    read_into<BranchCommand, read_context_args>,       read_into<BranchCommand, read_branch_delta_args>,
    read_into<BranchCommand, read_switch_args>,
};
static_assert(std::size(kBranchReaders) == std::size(branch_grammar::kSubcommands));

}  // namespace

std::expected<BranchCommand, ParseError> read_branch_command(const Matches& branch) {
  auto chosen = chosen_subcommand(branch, branch_grammar::kSubcommands);
  if (!chosen) return std::unexpected(std::move(chosen).error());
  return kBranchReaders[chosen->index](*chosen->matches);
}

CommandOutcome run_branch_command(const GlobalOptions&, const Matches& matches) {
  auto command = read_branch_command(matches);
  if (!command) return std::unexpected(std::move(command).error());
  return not_implemented(matches);
}

}  // namespace kiv::cli
