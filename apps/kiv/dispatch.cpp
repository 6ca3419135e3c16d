/*
 * Names a refused command by walking its chain of parsed subcommands, and renders a reader's usage
 * errors against the root command.
 */
#include "kiv/dispatch.hpp"

#include "kiv/root_command.hpp"

namespace kiv::cli {

std::string command_words(const core::args::Matches& command) {
  std::string words;
  // Started at `doctor` in `kiv doctor repair expire-claim`, the walk gives "doctor repair
  // expire-claim".
  for (const auto* m = &command; m != nullptr; m = m->subcommand()) {
    if (!words.empty()) words += ' ';
    words += m->command().name;
  }
  return words;
}

core::Status not_implemented(const core::args::Matches& command) {
  return core::fail(core::Error::unsupported_op(command_words(command)));
}

CommandOutcome run_not_implemented(const GlobalOptions&, const core::args::Matches& command) {
  // Converts to the outcome's value, a handler's refusal rather than a usage error.
  return not_implemented(command);
}

core::args::ParseError reader_error(std::string_view message) {
  return core::args::usage_error(cli_command(), message);
}

core::args::ParseError missing_field(std::string_view field) {
  return reader_error(std::string("the following required argument was not provided: ") + std::string(field));
}

}  // namespace kiv::cli
