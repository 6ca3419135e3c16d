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

ReadResult<ExecutionCommand> read_execution_command(const core::args::Matches& execution) {
  return read_alternative<ExecutionCommand, execution_grammar::kSubcommands>(execution);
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
