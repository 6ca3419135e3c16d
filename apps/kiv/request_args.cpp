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

// The records of `RequestCommand` stand in the order of the subcommands of
// `document` and of `batch`, which list the same three in the same order.
constexpr bool lists_request_subcommands(std::span<const core::args::Command> subcommands) {
  return subcommands.size() == 3 && subcommands[0].name == "change" && subcommands[1].name == "status" &&
         subcommands[2].name == "recover";
}
static_assert(lists_request_subcommands(document_grammar::kSubcommands));
static_assert(lists_request_subcommands(batch_grammar::kSubcommands));

}  // namespace

ReadResult<RequestCommand> read_request_command(const core::args::Matches& command) {
  return read_chosen(command, command.command().subcommands, AlternativeReaders<RequestCommand>::kList);
}

}  // namespace kiv::cli
