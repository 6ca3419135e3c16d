#include "kiv/onboarding/onboarding_commands.hpp"

#include "core/codec/record_layout.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/frame/field_reader.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(cli::onboarding::IntakeReviewArgs,
                  .fields = {field<&R::source>(), field<&R::write_draft>(), field<&R::from_review>()});
KIV_RECORD_LAYOUT(cli::onboarding::IntakeInspectArgs,
                  .fields = {field<&R::branch>(), field<&R::source_sha>()});

}  // namespace kiv::core::codec

namespace kiv::cli::onboarding {
namespace {

// Parallel to the subcommand table.
using IntakeReader = ReadResult<IntakeCommand> (*)(const core::args::Matches&);
constexpr IntakeReader kIntakeReaders[] = {
    read_into<IntakeCommand, read_args<IntakeReviewArgs>>,
    read_into<IntakeCommand, read_args<IntakeInspectArgs>>,
};
static_assert(std::size(kIntakeReaders) == std::size(onboarding_grammar::kIntakeSubcommands));

}  // namespace

ReadResult<IntakeCommand> read_intake_command(const core::args::Matches& intake) {
  return read_chosen(intake, onboarding_grammar::kIntakeSubcommands, kIntakeReaders);
}

}  // namespace kiv::cli::onboarding
