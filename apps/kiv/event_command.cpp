#include "kiv/event_command.hpp"

#include "kiv/frame/dispatch.hpp"
#include "kiv/frame/field_reader.hpp"

namespace kiv::cli {
namespace {

// Parallel to the subcommand table.
using EventReader = ReadResult<EventCommand> (*)(const core::args::Matches&);
constexpr EventReader kEventReaders[] = {
    read_into<EventCommand, read_args<runtime::events::AppendEventInput>>,
    read_into<EventCommand, read_args<EventShowArgs>>,
    read_into<EventCommand, read_args<EventHistoryArgs>>,
};
static_assert(std::size(kEventReaders) == std::size(event_grammar::kSubcommands));

}  // namespace

ReadResult<EventCommand> read_event_command(const core::args::Matches& event) {
  return read_chosen(event, event_grammar::kSubcommands, kEventReaders);
}

}  // namespace kiv::cli
