#include "kiv/host_command.hpp"

namespace kiv::cli {

ReadResult<HostCommand> read_host_command(const core::args::Matches& host) {
  KIV_TRY_ASSIGN(const core::args::Matches* sub, chosen_subcommand(host));
  const core::args::Matches& m = *sub;
  const std::string_view name = m.command().name;
  if (name == "preview") {
    HostPreviewArgs args;
    KIV_TRY_ASSIGN(args.input, required_text(m, "input", "input"));
    return args;
  }
  if (name == "save") {
    HostSaveArgs args;
    KIV_TRY_ASSIGN(args.input, required_text(m, "input", "input"));
    KIV_TRY_ASSIGN(args.expected_revision, required_number(m, "expected-revision", "expected_revision"));
    args.expected_preview = optional_text(m, "expected-preview");
    return args;
  }
  if (name == "status") return read_request_status_args(m);
  if (name == "recover") return read_request_recover_args(m);
  return std::unexpected(unknown_subcommand(name));
}

}  // namespace kiv::cli
