#include "kiv/request_args.hpp"

namespace kiv::cli {

ReadResult<ChangeArgs> read_change_args(const core::args::Matches& m) {
  ChangeArgs args;
  KIV_TRY_ASSIGN(args.input, required_text(m, "input", "input"));
  args.accept = m.flag("accept");
  args.expected_preview = optional_text(m, "expected-preview");
  args.expected_revision = optional_number(m, "expected-revision");
  return args;
}

ReadResult<RequestStatusArgs> read_request_status_args(const core::args::Matches& m) {
  RequestStatusArgs args;
  KIV_TRY_ASSIGN(args.key, required_text(m, "key", "key"));
  return args;
}

ReadResult<RequestRecoverArgs> read_request_recover_args(const core::args::Matches& m) {
  RequestRecoverArgs args;
  KIV_TRY_ASSIGN(args.key, required_text(m, "key", "key"));
  KIV_TRY_ASSIGN(args.expected_revision, required_number(m, "expected-revision", "expected_revision"));
  return args;
}

ReadResult<RequestCommand> read_request_command(const core::args::Matches& command) {
  KIV_TRY_ASSIGN(const core::args::Matches* sub, chosen_subcommand(command));
  const std::string_view name = sub->command().name;
  if (name == "change") return read_change_args(*sub);
  if (name == "status") return read_request_status_args(*sub);
  if (name == "recover") return read_request_recover_args(*sub);
  return std::unexpected(unknown_subcommand(name));
}

}  // namespace kiv::cli
