#include "kiv/runtime_snapshot/runtime_command.hpp"

#include "core/codec/record_layout.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/frame/field_reader.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(cli::runtime_snapshot::runtime_args::Binding, .fields = {});
KIV_RECORD_LAYOUT(cli::runtime_snapshot::runtime_args::Backup,
                  .fields = {field<&R::output>(), field<&R::companion>(), field<&R::source_sha>()});
KIV_RECORD_LAYOUT(cli::runtime_snapshot::runtime_args::Check, .fields = {field<&R::backup>()});
KIV_RECORD_LAYOUT(cli::runtime_snapshot::runtime_args::RestorePreview, .fields = {field<&R::backup>()});
KIV_RECORD_LAYOUT(cli::runtime_snapshot::runtime_args::Restore,
                  .fields = {field<&R::backup>(), field<&R::expected_preview>(),
                             field<&R::offline>().defaulted()});
KIV_RECORD_LAYOUT(cli::runtime_snapshot::runtime_args::RestoreStatus, .fields = {field<&R::id>()});
KIV_RECORD_LAYOUT(cli::runtime_snapshot::runtime_args::RestoreRecover,
                  .fields = {field<&R::offline>().defaulted()});
KIV_RECORD_LAYOUT(cli::runtime_snapshot::RecoveryInspectArgs, .fields = {field<&R::session>()});

}  // namespace kiv::core::codec

namespace kiv::cli::runtime_snapshot {
namespace {

// Parallel to the subcommand table.
using RuntimeReader = ReadResult<RuntimeCommand> (*)(const core::args::Matches&);
constexpr RuntimeReader kRuntimeReaders[] = {
    read_into<RuntimeCommand, read_args<runtime_args::Binding>>,
    read_into<RuntimeCommand, read_args<runtime_args::Backup>>,
    read_into<RuntimeCommand, read_args<runtime_args::Check>>,
    read_into<RuntimeCommand, read_args<runtime_args::RestorePreview>>,
    read_into<RuntimeCommand, read_args<runtime_args::Restore>>,
    read_into<RuntimeCommand, read_args<runtime_args::RestoreStatus>>,
    read_into<RuntimeCommand, read_args<runtime_args::RestoreRecover>>,
};
static_assert(std::size(kRuntimeReaders) == std::size(runtime_grammar::kSubcommands));
using RecoveryReader = ReadResult<RecoveryCommand> (*)(const core::args::Matches&);

}  // namespace

ReadResult<RuntimeCommand> read_runtime_command(const core::args::Matches& runtime) {
  return read_chosen(runtime, runtime_grammar::kSubcommands, kRuntimeReaders);
}

ReadResult<RecoveryCommand> read_recovery_command(const core::args::Matches& recovery) {
  static constexpr RecoveryReader kRecoveryReaders[] = {
      read_into<RecoveryCommand, read_args<RecoveryInspectArgs>>,
  };
  return read_chosen(recovery, runtime_grammar::kRecoverySubcommands, kRecoveryReaders);
}

}  // namespace kiv::cli::runtime_snapshot
