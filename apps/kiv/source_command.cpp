#include "kiv/source_command.hpp"

#include "kiv/frame/field_reader.hpp"

namespace kiv::cli {
namespace {

// Parallel to the subcommand table.
using SourceReader = ReadResult<SourceCommand> (*)(const core::args::Matches&);
constexpr SourceReader kSourceReaders[] = {
    read_into<SourceCommand, read_args<SourceInventoryArgs>>,
    read_into<SourceCommand, read_args<RelocateArgs>>,
    read_into<SourceCommand, read_args<RelocateStatusArgs>>,
    read_into<SourceCommand, read_args<RelocateRecoverArgs>>,
    read_into<SourceCommand, read_args<ChangesArgs>>,
    read_into<SourceCommand, read_args<SourceConfigureArgs>>,
    read_into<SourceCommand, read_args<SourceConfigureStatusArgs>>,
    read_into<SourceCommand, read_args<SourceRead>>,
    read_into<SourceCommand, read_args<SourceHistoryArgs>>,
    read_into<SourceCommand, read_args<SourceListArgs>>,
    read_into<SourceCommand, read_args<SourceScanArgs>>,
    read_into<SourceCommand, read_args<SourceReindexArgs>>,
};
static_assert(std::size(kSourceReaders) == std::size(source_grammar::kSubcommands));

}  // namespace

ReadResult<SourceCommand> read_source_command(const core::args::Matches& source) {
  return read_chosen(source, source_grammar::kSubcommands, kSourceReaders);
}

}  // namespace kiv::cli
