#include "kiv/session_command.hpp"

#include <utility>

#include "kiv/frame/field_reader.hpp"
#include "kiv/session_compaction.hpp"
#include "kiv/session_handlers.hpp"
#include "kiv/session_resume_handler.hpp"

namespace kiv::cli {
namespace {

using core::args::Matches;
using core::args::ParseError;

// Parallel to the subcommand table: `compaction` is a tree of its own.
using SessionReader = std::expected<SessionCommand, ParseError> (*)(const Matches&);
constexpr SessionReader kSessionReaders[] = {
    read_into<SessionCommand, read_compaction_command>,
    read_into<SessionCommand, read_args<runtime::session::ResumeInput>>,
    read_into<SessionCommand, read_args<runtime::session::SessionStartArgs>>,
    read_into<SessionCommand, read_args<runtime::session::SessionListArgs>>,
    read_into<SessionCommand, read_args<runtime::session::SessionShowArgs>>,
    read_into<SessionCommand, read_args<runtime::session::CheckpointArgs>>,
    read_into<SessionCommand, read_args<runtime::session::EndArgs>>,
};
static_assert(std::size(kSessionReaders) == std::size(session_grammar::kSubcommands));

}  // namespace

std::expected<CompactionCommand, ParseError> read_compaction_command(const Matches& compaction) {
  return read_alternative<CompactionCommand, session_grammar::kCompactionSubcommands>(compaction);
}

std::expected<SessionCommand, ParseError> read_session_command(const Matches& session) {
  return read_chosen(session, session_grammar::kSubcommands, kSessionReaders);
}

namespace {

// Parallel to the subcommand table; one entry per line.
constexpr SubcommandRunner kSessionRunners[] = {
    run_read_suboperation<read_compaction_command, run_compaction_command>,
    run_suboperation<runtime::session::ResumeInput, run_session_resume>,
    run_suboperation<runtime::session::SessionStartArgs, run_session_start>,
    run_suboperation<runtime::session::SessionListArgs, run_session_list>,
    run_suboperation<runtime::session::SessionShowArgs, run_session_show>,
    run_suboperation<runtime::session::CheckpointArgs, run_session_checkpoint>,
    run_suboperation<runtime::session::EndArgs, run_session_end>,
};
static_assert(std::size(kSessionRunners) == std::size(session_grammar::kSubcommands));

}  // namespace

CommandOutcome run_session_command(const GlobalOptions& globals, const Matches& matches) {
  return run_subcommand(globals, matches, session_grammar::kSubcommands, kSessionRunners);
}

}  // namespace kiv::cli
