#include "kiv/request_args.hpp"

#include "core/codec/record_layout.hpp"
#include "kiv/batch_command.hpp"
#include "kiv/document_command.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/frame/field_reader.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(cli::ChangeArgs, .fields = {field<&R::input>(), field<&R::accept>().defaulted(),
                                              field<&R::expected_preview>(), field<&R::expected_revision>()});
KIV_RECORD_LAYOUT(cli::RequestStatusArgs, .fields = {field<&R::key>()});
KIV_RECORD_LAYOUT(cli::RequestRecoverArgs, .fields = {field<&R::key>(), field<&R::expected_revision>()});

}  // namespace kiv::core::codec

namespace kiv::cli {
namespace {

// Parallel to the subcommands of `document` and of `batch`, which list the same
// three in the same order.
using RequestReader = ReadResult<RequestCommand> (*)(const core::args::Matches&);
constexpr RequestReader kRequestReaders[] = {
    read_into<RequestCommand, read_args<ChangeArgs>>,
    read_into<RequestCommand, read_args<RequestStatusArgs>>,
    read_into<RequestCommand, read_args<RequestRecoverArgs>>,
};

constexpr bool lists_request_subcommands(std::span<const core::args::Command> subcommands) {
  return subcommands.size() == 3 && subcommands[0].name == "change" && subcommands[1].name == "status" &&
         subcommands[2].name == "recover";
}
static_assert(lists_request_subcommands(document_grammar::kSubcommands));
static_assert(lists_request_subcommands(batch_grammar::kSubcommands));

}  // namespace

ReadResult<RequestCommand> read_request_command(const core::args::Matches& command) {
  return read_chosen(command, command.command().subcommands, kRequestReaders);
}

}  // namespace kiv::cli
