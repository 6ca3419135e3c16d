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

// Parallel to the subcommand table.
constexpr ReadResult<ProposalCommand> (*const kProposalReaders[])(const Matches&) = {
    read_tagged<ProposalCommand, ProposalSubcommand::Create, ProposalCreateArgs>,
    read_tagged<ProposalCommand, ProposalSubcommand::List, ProposalListArgs>,
    read_tagged<ProposalCommand, ProposalSubcommand::Show, ProposalShowArgs>,
    read_tagged<ProposalCommand, ProposalSubcommand::Submit, ReviewArgs>,
    read_tagged<ProposalCommand, ProposalSubcommand::Approve, ReviewArgs>,
    read_tagged<ProposalCommand, ProposalSubcommand::Reject, ReviewArgs>,
    read_tagged<ProposalCommand, ProposalSubcommand::Apply, ReviewArgs>,
    read_tagged<ProposalCommand, ProposalSubcommand::Recover, ReviewArgs>,
};
static_assert(std::size(kProposalReaders) == std::size(proposal_grammar::kSubcommands));

}  // namespace

std::expected<ProposalCommand, ParseError> read_proposal_command(const Matches& proposal) {
  return read_chosen(proposal, proposal_grammar::kSubcommands, kProposalReaders);
}

CommandOutcome run_proposal_command(const GlobalOptions& globals, const Matches& matches) {
  auto command = read_proposal_command(matches);
  if (!command) return std::unexpected(std::move(command).error());
  Frame frame{globals, standard_output()};
  return run_proposal(frame, *command);
}

}  // namespace kiv::cli
