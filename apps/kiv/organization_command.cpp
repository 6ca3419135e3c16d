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
namespace {

// Parallel to the subcommand table.
using OrganizationReader = ReadResult<OrganizationCommand> (*)(const core::args::Matches&);
constexpr OrganizationReader kOrganizationReaders[] = {
    read_into<OrganizationCommand, read_args<OrganizationShowArgs>>,
    read_into<OrganizationCommand, read_args<OrganizationPreviewArgs>>,
    read_into<OrganizationCommand, read_args<OrganizationChangeArgs>>,
    read_into<OrganizationCommand, read_args<RequestStatusArgs>>,
    read_into<OrganizationCommand, read_args<RequestRecoverArgs>>,
};
static_assert(std::size(kOrganizationReaders) == std::size(organization_grammar::kSubcommands));

}  // namespace

ReadResult<OrganizationCommand> read_organization_command(const core::args::Matches& organization) {
  return read_chosen(organization, organization_grammar::kSubcommands, kOrganizationReaders);
}

}  // namespace kiv::cli
