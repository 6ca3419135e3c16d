/*
 * Lays out the argument records of the host preview and save commands and reads a parsed `host`
 * command into the matching HostCommand alternative, chosen through the grammar's subcommand
 * table.
 */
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

ReadResult<HostCommand> read_host_command(const core::args::Matches& host) {
  return read_alternative<HostCommand, host_grammar::kSubcommands>(host);
}

}  // namespace kiv::cli
