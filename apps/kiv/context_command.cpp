#include "kiv/context_command.hpp"

#include <utility>

#include "kiv/context_handlers.hpp"
#include "kiv/frame/field_reader.hpp"
#include "kiv/frame/operation_runner.hpp"

namespace kiv::cli {
namespace {

using core::args::Matches;
using core::args::ParseError;
using runtime::operations::Operation;

using ContextReader = std::expected<ContextCommand, ParseError> (*)(const Matches&);
constexpr ContextReader kContextReaders[] = {
    read_into<ContextCommand, read_args<ContextDeltaArgs>>,
    read_into<ContextCommand, read_args<CompileArgs>>,
    read_into<ContextCommand, read_args<BootstrapArgs>>,
};
static_assert(std::size(kContextReaders) == std::size(context_grammar::kSubcommands));

// Parallel to the subcommand table; one entry per line.
constexpr SubcommandRunner kContextRunners[] = {
    run_suboperation<ContextDeltaArgs, run_context_delta>,
    run_suboperation<Operation::ContextCompile, run_context_compile>,
    run_suboperation<BootstrapArgs, run_context_bootstrap>,
};
static_assert(std::size(kContextRunners) == std::size(context_grammar::kSubcommands));

}  // namespace

std::expected<ContextCommand, ParseError> read_context_command(const Matches& context) {
  return read_chosen(context, context_grammar::kSubcommands, kContextReaders);
}

CommandOutcome run_context_command(const GlobalOptions& globals, const Matches& matches) {
  return run_subcommand(globals, matches, context_grammar::kSubcommands, kContextRunners);
}

}  // namespace kiv::cli
