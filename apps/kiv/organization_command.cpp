#include "kiv/organization_command.hpp"

namespace kiv::cli {

ReadResult<OrganizationCommand> read_organization_command(const core::args::Matches& organization) {
  KIV_TRY_ASSIGN(const core::args::Matches* sub, chosen_subcommand(organization));
  const core::args::Matches& m = *sub;
  const std::string_view name = m.command().name;
  if (name == "show") {
    OrganizationShowArgs args;
    KIV_TRY_ASSIGN(args.source, required_text(m, "source", "source"));
    KIV_TRY_ASSIGN(args.mapping, required_text(m, "mapping", "mapping"));
    return args;
  }
  if (name == "preview") {
    OrganizationPreviewArgs args;
    KIV_TRY_ASSIGN(args.input, required_text(m, "input", "input"));
    return args;
  }
  if (name == "change") {
    OrganizationChangeArgs args;
    KIV_TRY_ASSIGN(args.input, required_text(m, "input", "input"));
    KIV_TRY_ASSIGN(args.expected_preview, required_text(m, "expected-preview", "expected_preview"));
    KIV_TRY_ASSIGN(args.expected_revision, required_number(m, "expected-revision", "expected_revision"));
    return args;
  }
  if (name == "status") return read_request_status_args(m);
  if (name == "recover") return read_request_recover_args(m);
  return std::unexpected(unknown_subcommand(name));
}

}  // namespace kiv::cli
