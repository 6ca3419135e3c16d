#include "kiv/execution/execution_command.hpp"

#include "core/codec/record_layout.hpp"
#include "kiv/execution/command.hpp"
#include "kiv/frame/field_reader.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(cli::execution::execution_args::Run,
                  .fields = {field<&R::session>(), field<&R::key>(), field<&R::purpose>(),
                             field<&R::command>().defaulted()});
KIV_RECORD_LAYOUT(cli::execution::execution_args::Register,
                  .fields = {field<&R::session>(), field<&R::key>(), field<&R::purpose>(),
                             field<&R::reference>()});
KIV_RECORD_LAYOUT(cli::execution::execution_args::Report,
                  .fields = {field<&R::input>(), field<&R::expected_revision>()});
KIV_RECORD_LAYOUT(cli::execution::execution_args::ReportStatus, .fields = {field<&R::key>()});
KIV_RECORD_LAYOUT(cli::execution::execution_args::List, .fields = {field<&R::work>()});
KIV_RECORD_LAYOUT(cli::execution::execution_args::Show, .fields = {field<&R::id>()});
KIV_RECORD_LAYOUT(cli::execution::execution_args::Inspect, .fields = {field<&R::id>()});
KIV_RECORD_LAYOUT(cli::execution::execution_args::Worker, .fields = {field<&R::id>()});

}  // namespace kiv::core::codec

namespace kiv::cli::execution {
namespace {

// Parallel to the subcommand table.
using ExecutionReader = ReadResult<ExecutionCommand> (*)(const core::args::Matches&);
constexpr ExecutionReader kExecutionReaders[] = {
    read_into<ExecutionCommand, read_args<execution_args::Run>>,
    read_into<ExecutionCommand, read_args<execution_args::Register>>,
    read_into<ExecutionCommand, read_args<execution_args::Report>>,
    read_into<ExecutionCommand, read_args<execution_args::ReportStatus>>,
    read_into<ExecutionCommand, read_args<execution_args::List>>,
    read_into<ExecutionCommand, read_args<execution_args::Show>>,
    read_into<ExecutionCommand, read_args<execution_args::Inspect>>,
    read_into<ExecutionCommand, read_args<execution_args::Worker>>,
};
static_assert(std::size(kExecutionReaders) == std::size(execution_grammar::kSubcommands));

}  // namespace

ReadResult<ExecutionCommand> read_execution_command(const core::args::Matches& execution) {
  return read_chosen(execution, execution_grammar::kSubcommands, kExecutionReaders);
}

CommandOutcome run_execution_command(const GlobalOptions& globals, const core::args::Matches& execution) {
  auto command = read_execution_command(execution);
  if (!command) return std::unexpected(std::move(command).error());
  Frame frame{globals, standard_output()};
  return execution::run_execution(frame, *command);
}

std::vector<std::string> worker_arguments(std::string_view canonical_root, std::string_view id) {
  return {"--project", std::string(canonical_root), "execution", "worker", std::string(id)};
}

}  // namespace kiv::cli::execution
