/*
 * Turns the parse results of `runtime` and `recovery` into typed argument records, picking the
 * record by the subcommand's name and passing the first reading error back to the caller.
 */
#include "kiv/runtime_command.hpp"

namespace kiv::cli {

ReadResult<RuntimeCommand> read_runtime_command(const core::args::Matches& runtime) {
  KIV_TRY_ASSIGN(const core::args::Matches* sub, chosen_subcommand(runtime));
  const core::args::Matches& m = *sub;
  const std::string_view name = m.command().name;
  if (name == "binding") return runtime_args::Binding{};
  if (name == "backup") {
    runtime_args::Backup args;
    KIV_TRY_ASSIGN(args.output, required_text(m, "output", "output"));
    args.companion = optional_text(m, "companion");
    args.source_sha = optional_text(m, "source-sha");
    return args;
  }
  // Both subcommands take the same single option, so it is read once and the name is tested again
  // just to pick the variant.
  if (name == "check" || name == "restore-preview") {
    KIV_TRY_ASSIGN(std::string backup, required_text(m, "backup", "backup"));
    if (name == "check") return runtime_args::Check{std::move(backup)};
    return runtime_args::RestorePreview{std::move(backup)};
  }
  if (name == "restore") {
    runtime_args::Restore args;
    KIV_TRY_ASSIGN(args.backup, required_text(m, "backup", "backup"));
    KIV_TRY_ASSIGN(args.expected_preview, required_text(m, "expected-preview", "expected_preview"));
    // A missing flag becomes false here and is not an error at this stage.
    args.offline = m.flag("offline");
    return args;
  }
  if (name == "restore-status") return runtime_args::RestoreStatus{optional_text(m, "id")};
  if (name == "restore-recover") return runtime_args::RestoreRecover{m.flag("offline")};
  // Reached when the grammar accepts a subcommand that has no branch above, so a new one needs
  // adding in both places.
  return std::unexpected(unknown_subcommand(name));
}

ReadResult<RecoveryCommand> read_recovery_command(const core::args::Matches& recovery) {
  KIV_TRY_ASSIGN(const core::args::Matches* sub, chosen_subcommand(recovery));
  const std::string_view name = sub->command().name;
  if (name != "inspect") return std::unexpected(unknown_subcommand(name));
  RecoveryInspectArgs args;
  KIV_TRY_ASSIGN(args.session, required_text(*sub, "session", "session"));
  return args;
}

}  // namespace kiv::cli
