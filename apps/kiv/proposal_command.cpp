#include "kiv/proposal_command.hpp"

#include <utility>

#include "kiv/field_reader.hpp"
#include "kiv/proposal_handlers.hpp"

namespace kiv::cli {
namespace {

using core::args::Matches;
using core::args::ParseError;

std::expected<ProposalCreateArgs, ParseError> read_proposal_create_args(const Matches& m) {
  FieldReader r(m);
  ProposalCreateArgs a;
  // The grammar admits only the kind words, so one that names no kind means a missing value.
  const auto kind = parse_entity_kind(r.text("kind"));
  if (!kind) return std::unexpected(missing_field("kind"));
  a.kind = *kind;
  a.target = r.text("target");
  a.intent = r.text("intent");
  a.patch = r.optional_text("patch");
  a.patch_file = r.optional_text("patch-file");
  a.session = r.optional_text("session");
  a.expected_revision = r.number("expected-revision");
  return r.finish(std::move(a));
}

std::expected<ProposalListArgs, ParseError> read_proposal_list_args(const Matches& m) {
  FieldReader r(m);
  ProposalListArgs a;
  if (auto status = r.optional_text("status")) a.status = parse_proposal_status(*status);
  a.limit = r.number("limit");
  return r.finish(std::move(a));
}

std::expected<ProposalShowArgs, ParseError> read_proposal_show_args(const Matches& m) {
  FieldReader r(m);
  ProposalShowArgs a;
  a.id = r.text("id");
  a.full = r.flag("full");
  return r.finish(std::move(a));
}

std::expected<ReviewArgs, ParseError> read_review_args(const Matches& m) {
  FieldReader r(m);
  ReviewArgs a;
  a.id = r.text("id");
  a.actor = r.text("actor");
  a.reason = r.text("reason");
  a.expected_revision = r.number("expected-revision");
  return r.finish(std::move(a));
}

using Args = ProposalCommand::Args;
struct ProposalSubcommandReader {
  ProposalSubcommand subcommand;
  std::expected<Args, ParseError> (*read)(const Matches&);
};

// Parallel to the subcommand table.
constexpr ProposalSubcommandReader kProposalReaders[] = {
    {ProposalSubcommand::Create, read_into<Args, read_proposal_create_args>},
    {ProposalSubcommand::List, read_into<Args, read_proposal_list_args>},
    {ProposalSubcommand::Show, read_into<Args, read_proposal_show_args>},
    {ProposalSubcommand::Submit, read_into<Args, read_review_args>},
    {ProposalSubcommand::Approve, read_into<Args, read_review_args>},
    {ProposalSubcommand::Reject, read_into<Args, read_review_args>},
    {ProposalSubcommand::Apply, read_into<Args, read_review_args>},
    {ProposalSubcommand::Recover, read_into<Args, read_review_args>},
};
static_assert(std::size(kProposalReaders) == std::size(proposal_grammar::kSubcommands));

}  // namespace

std::expected<ProposalCommand, ParseError> read_proposal_command(const Matches& proposal) {
  auto chosen = chosen_subcommand(proposal, proposal_grammar::kSubcommands);
  if (!chosen) return std::unexpected(std::move(chosen).error());
  const ProposalSubcommandReader& reader = kProposalReaders[chosen->index];
  auto args = reader.read(*chosen->matches);
  if (!args) return std::unexpected(std::move(args).error());
  return ProposalCommand{reader.subcommand, std::move(*args)};
}

CommandOutcome run_proposal_command(const GlobalOptions& globals, const Matches& matches) {
  auto command = read_proposal_command(matches);
  if (!command) return std::unexpected(std::move(command).error());
  Frame frame{globals, standard_output()};
  return run_proposal(frame, *command);
}

}  // namespace kiv::cli
