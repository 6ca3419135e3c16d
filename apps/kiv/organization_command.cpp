/*
 * Lays out the records of the organization subcommands for the codec and turns the parsed matches
 * of that tree into the one alternative of the command that its subcommand selects.
 */
#include "kiv/organization_command.hpp"

#include "core/codec/record_layout.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/frame/field_reader.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(cli::OrganizationShowArgs, .fields = {field<&R::source>(), field<&R::mapping>()});
KIV_RECORD_LAYOUT(cli::OrganizationPreviewArgs, .fields = {field<&R::input>()});
KIV_RECORD_LAYOUT(cli::OrganizationChangeArgs, .fields = {field<&R::input>(), field<&R::expected_preview>(),
                                                          field<&R::expected_revision>()});

}  // namespace kiv::core::codec

namespace kiv::cli {

ReadResult<OrganizationCommand> read_organization_command(const core::args::Matches& organization) {
  // The grammar's subcommand table is a template argument, so the reader is tied to that table at
  // compile time.
  return read_alternative<OrganizationCommand, organization_grammar::kSubcommands>(organization);
}

}  // namespace kiv::cli
