/*
 * Turns parsed `context` results into one of the typed records, or runs the subcommand they
 * select; both routes go through the grammar's subcommand table, whose order the runner array has
 * to follow.
 */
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

// Parallel to the subcommand table; one entry per line.
constexpr SubcommandRunner kContextRunners[] = {
    run_suboperation<ContextDeltaArgs, run_context_delta>,
    run_suboperation<Operation::ContextCompile, run_context_compile>,
    run_suboperation<BootstrapArgs, run_context_bootstrap>,
};
// Compares lengths only: a missing or extra runner stops the build, but two swapped rows would
// still pass.
static_assert(std::size(kContextRunners) == std::size(context_grammar::kSubcommands));

}  // namespace

std::expected<ContextCommand, ParseError> read_context_command(const Matches& context) {
  return read_alternative<ContextCommand, context_grammar::kSubcommands>(context);
}

CommandOutcome run_context_command(const GlobalOptions& globals, const Matches& matches) {
  return run_subcommand(globals, matches, context_grammar::kSubcommands, kContextRunners);
}

}  // namespace kiv::cli
