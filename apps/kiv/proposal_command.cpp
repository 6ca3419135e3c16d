#include "kiv/proposal_command.hpp"

#include <utility>

#include "core/codec/record_layout.hpp"
#include "kiv/frame/field_reader.hpp"
#include "kiv/proposal_handlers.hpp"

namespace kiv::core::codec {

using cli::ProposalCreateArgs;
using cli::ProposalListArgs;
using cli::ProposalShowArgs;
using cli::ReviewArgs;

KIV_RECORD_LAYOUT(ProposalCreateArgs,
                  .fields = {field<&R::kind>(), field<&R::target>(), field<&R::intent>(), field<&R::patch>(),
                             field<&R::patch_file>(), field<&R::session>(), field<&R::expected_revision>()});

KIV_RECORD_LAYOUT(ProposalListArgs, .fields = {field<&R::status>(), field<&R::limit>().defaulted()});

KIV_RECORD_LAYOUT(ProposalShowArgs, .fields = {field<&R::id>(), field<&R::full>().defaulted()});

KIV_RECORD_LAYOUT(ReviewArgs, .fields = {field<&R::id>(), field<&R::actor>(), field<&R::reason>(),
                                         field<&R::expected_revision>()});

}  // namespace kiv::core::codec

namespace kiv::cli {
namespace {

using core::args::Matches;
using core::args::ParseError;

using Args = ProposalCommand::Args;
struct ProposalSubcommandReader {
  ProposalSubcommand subcommand;
  std::expected<Args, ParseError> (*read)(const Matches&);
};

// Parallel to the subcommand table.
constexpr ProposalSubcommandReader kProposalReaders[] = {
    {ProposalSubcommand::Create, read_into<Args, read_args<ProposalCreateArgs>>},
    {ProposalSubcommand::List, read_into<Args, read_args<ProposalListArgs>>},
    {ProposalSubcommand::Show, read_into<Args, read_args<ProposalShowArgs>>},
    {ProposalSubcommand::Submit, read_into<Args, read_args<ReviewArgs>>},
    {ProposalSubcommand::Approve, read_into<Args, read_args<ReviewArgs>>},
    {ProposalSubcommand::Reject, read_into<Args, read_args<ReviewArgs>>},
    {ProposalSubcommand::Apply, read_into<Args, read_args<ReviewArgs>>},
    {ProposalSubcommand::Recover, read_into<Args, read_args<ReviewArgs>>},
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
