#include "kiv/host_command.hpp"

#include "core/codec/record_layout.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/frame/field_reader.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(cli::HostPreviewArgs, .fields = {field<&R::input>()});
KIV_RECORD_LAYOUT(cli::HostSaveArgs, .fields = {field<&R::input>(), field<&R::expected_revision>(),
                                                field<&R::expected_preview>()});

}  // namespace kiv::core::codec

namespace kiv::cli {
namespace {

// Parallel to the subcommand table.
using HostReader = ReadResult<HostCommand> (*)(const core::args::Matches&);
constexpr HostReader kHostReaders[] = {
    read_into<HostCommand, read_args<HostPreviewArgs>>,
    read_into<HostCommand, read_args<HostSaveArgs>>,
    read_into<HostCommand, read_args<RequestStatusArgs>>,
    read_into<HostCommand, read_args<RequestRecoverArgs>>,
};
static_assert(std::size(kHostReaders) == std::size(host_grammar::kSubcommands));

}  // namespace

ReadResult<HostCommand> read_host_command(const core::args::Matches& host) {
  return read_chosen(host, host_grammar::kSubcommands, kHostReaders);
}

}  // namespace kiv::cli
