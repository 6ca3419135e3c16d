#include "kiv/event_command.hpp"

#include "kiv/dispatch.hpp"

namespace kiv::cli {

ReadResult<EventShowArgs> read_event_show_args(const core::args::Matches& m) {
  EventShowArgs args;
  KIV_TRY_ASSIGN(args.id, required_text(m, "id", "id"));
  args.full = m.flag("full");
  KIV_TRY_ASSIGN(args.max_bytes, required_number(m, "max-bytes", "max_bytes"));
  return args;
}

ReadResult<EventHistoryArgs> read_event_history_args(const core::args::Matches& m) {
  EventHistoryArgs args;
  args.work = optional_text(m, "work");
  args.session = optional_text(m, "session");
  args.source = optional_text(m, "source");
  args.event_type = optional_text(m, "event-type");
  args.importance = optional_text(m, "importance");
  args.branch = optional_text(m, "branch");
  args.main = m.flag("main");
  KIV_TRY_ASSIGN(args.window, read_history_window(m));
  return args;
}

ReadResult<EventCommand> read_event_command(const core::args::Matches& event) {
  KIV_TRY_ASSIGN(const core::args::Matches* sub, chosen_subcommand(event));
  const core::args::Matches& m = *sub;
  const std::string_view name = m.command().name;
  if (name == "append") return read_args<runtime::events::AppendEventInput>(m);
  if (name == "show") return read_event_show_args(m);
  if (name == "history") return read_event_history_args(m);
  return std::unexpected(unknown_subcommand(name));
}

}  // namespace kiv::cli
