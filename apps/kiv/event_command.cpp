#include "kiv/event_command.hpp"

namespace kiv::cli {

ReadResult<AppendArgs> read_append_args(const core::args::Matches& m) {
  AppendArgs args;
  args.work = optional_text(m, "work");
  args.session = optional_text(m, "session");
  args.branch = optional_text(m, "branch");
  KIV_TRY_ASSIGN(args.event_type, required_text(m, "type", "event_type"));
  KIV_TRY_ASSIGN(args.importance, required_text(m, "importance", "importance"));
  KIV_TRY_ASSIGN(args.summary, required_text(m, "summary", "summary"));
  args.payload = optional_text(m, "payload");
  KIV_TRY_ASSIGN(args.expected_revision, required_number(m, "expected-revision", "expected_revision"));
  return args;
}

ReadResult<EventCommand> read_event_command(const core::args::Matches& event) {
  KIV_TRY_ASSIGN(const core::args::Matches* sub, chosen_subcommand(event));
  const core::args::Matches& m = *sub;
  const std::string_view name = m.command().name;
  if (name == "append") return read_append_args(m);
  if (name == "show") {
    EventShowArgs args;
    KIV_TRY_ASSIGN(args.id, required_text(m, "id", "id"));
    args.full = m.flag("full");
    KIV_TRY_ASSIGN(args.max_bytes, required_number(m, "max-bytes", "max_bytes"));
    return args;
  }
  if (name == "history") {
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
  return std::unexpected(unknown_subcommand(name));
}

}  // namespace kiv::cli
