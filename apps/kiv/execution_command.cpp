/*
 * Turns a parsed `execution` line into one typed record and passes it on to be run.
 * `run_execution_command` reads first and creates the output frame only for a valid line, so a
 * reading error goes straight back to the caller. `worker_arguments` works the other way round,
 * building the line that starts a supervisor.
 */
#include "kiv/execution_command.hpp"

#include "kiv/execution/command.hpp"

namespace kiv::cli {
namespace {

ReadResult<std::string> read_id(const core::args::Matches& m) {
  return required_text(m, "id", "id");
}

}  // namespace

// The names compared here have to match those in `execution_grammar`; a subcommand without a
// branch ends in the error at the bottom. The first missing or unreadable value ends the reading.
ReadResult<ExecutionCommand> read_execution_command(const core::args::Matches& execution) {
  KIV_TRY_ASSIGN(const core::args::Matches* sub, chosen_subcommand(execution));
  const core::args::Matches& m = *sub;
  const std::string_view name = m.command().name;
  if (name == "run") {
    execution_args::Run args;
    KIV_TRY_ASSIGN(args.session, required_text(m, "session", "session"));
    KIV_TRY_ASSIGN(args.key, required_text(m, "key", "key"));
    KIV_TRY_ASSIGN(args.purpose, required_text(m, "purpose", "purpose"));
    // Kept as separate words, never joined, so that an argument containing spaces stays one
    // argument.
    args.command = m.texts("command");
    return args;
  }
  if (name == "register") {
    execution_args::Register args;
    KIV_TRY_ASSIGN(args.session, required_text(m, "session", "session"));
    KIV_TRY_ASSIGN(args.key, required_text(m, "key", "key"));
    KIV_TRY_ASSIGN(args.purpose, required_text(m, "purpose", "purpose"));
    KIV_TRY_ASSIGN(args.reference, required_text(m, "reference", "reference"));
    return args;
  }
  if (name == "report") {
    execution_args::Report args;
    KIV_TRY_ASSIGN(args.input, required_text(m, "input", "input"));
    KIV_TRY_ASSIGN(args.expected_revision, required_number(m, "expected-revision", "expected_revision"));
    return args;
  }
  if (name == "report-status") {
    execution_args::ReportStatus args;
    KIV_TRY_ASSIGN(args.key, required_text(m, "key", "key"));
    return args;
  }
  if (name == "list") return execution_args::List{optional_text(m, "work")};
  if (name == "show") {
    KIV_TRY_ASSIGN(std::string id, read_id(m));
    return execution_args::Show{std::move(id)};
  }
  if (name == "inspect") {
    KIV_TRY_ASSIGN(std::string id, read_id(m));
    return execution_args::Inspect{std::move(id)};
  }
  if (name == "worker") {
    KIV_TRY_ASSIGN(std::string id, read_id(m));
    return execution_args::Worker{std::move(id)};
  }
  return std::unexpected(unknown_subcommand(name));
}

CommandOutcome run_execution_command(const GlobalOptions& globals, const core::args::Matches& execution) {
  auto command = read_execution_command(execution);
  if (!command) return std::unexpected(std::move(command).error());
  Frame frame{globals, standard_output()};
  return execution::run_execution(frame, *command);
}

// The root is passed explicitly, so the worker does not depend on the directory it starts in. The
// program name is not included; `SpawnRequest::argv` needs it in front.
std::vector<std::string> worker_arguments(std::string_view canonical_root, std::string_view id) {
  return {"--project", std::string(canonical_root), "execution", "worker", std::string(id)};
}

}  // namespace kiv::cli
