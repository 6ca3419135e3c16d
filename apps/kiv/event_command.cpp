/*
 * Turns the parsed matches of the event command into the EventCommand alternative of the chosen
 * subcommand.
 */
#include "kiv/event_command.hpp"

#include "kiv/frame/dispatch.hpp"
#include "kiv/frame/field_reader.hpp"

namespace kiv::cli {

ReadResult<EventCommand> read_event_command(const core::args::Matches& event) {
  return read_alternative<EventCommand, event_grammar::kSubcommands>(event);
}

}  // namespace kiv::cli
