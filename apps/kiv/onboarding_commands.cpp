/*
 * Turns the parsed intake command line into the typed arguments of its chosen subcommand, review
 * or inspect; a failed choice is passed up, and any other name becomes an unknown-subcommand
 * error.
 */
#include "kiv/onboarding_commands.hpp"

namespace kiv::cli {

ReadResult<IntakeCommand> read_intake_command(const core::args::Matches& intake) {
  KIV_TRY_ASSIGN(const core::args::Matches* sub, chosen_subcommand(intake));
  const core::args::Matches& m = *sub;
  const std::string_view name = m.command().name;
  if (name == "review") {
    return IntakeReviewArgs{optional_text(m, "source"), optional_text(m, "write-draft"),
                            optional_text(m, "from-review")};
  }
  if (name == "inspect") return IntakeInspectArgs{optional_text(m, "branch"), optional_text(m, "source-sha")};
  return std::unexpected(unknown_subcommand(name));
}

}  // namespace kiv::cli
