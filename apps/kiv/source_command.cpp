/*
 * Ties the shared alternative reader to the source subcommand table to fill a SourceCommand.
 */
#include "kiv/source_command.hpp"

#include "kiv/frame/field_reader.hpp"

namespace kiv::cli {

ReadResult<SourceCommand> read_source_command(const core::args::Matches& source) {
  return read_alternative<SourceCommand, source_grammar::kSubcommands>(source);
}

}  // namespace kiv::cli
