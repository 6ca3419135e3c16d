#include "kiv/workspace_command.hpp"

namespace kiv::cli {
namespace {

using namespace workspace_args;

ReadResult<CredentialCommand> read_credential(const core::args::Matches& credential) {
  KIV_TRY_ASSIGN(const core::args::Matches* sub, chosen_subcommand(credential));
  const std::string_view name = sub->command().name;
  if (name == "set") return CredentialSet{optional_text(*sub, "input"), sub->flag("stdin")};
  if (name == "status") return CredentialStatus{};
  if (name == "clear") return CredentialClear{};
  return std::unexpected(unknown_subcommand(name));
}

ReadResult<HandoffCommand> read_handoff(const core::args::Matches& handoff) {
  KIV_TRY_ASSIGN(const core::args::Matches* sub, chosen_subcommand(handoff));
  const std::string_view name = sub->command().name;
  if (name == "push") {
    HandoffPush push;
    KIV_TRY_ASSIGN(push.file, required_text(*sub, "file", "file"));
    KIV_TRY_ASSIGN(push.name, required_text(*sub, "name", "name"));
    return push;
  }
  if (name == "pull") {
    HandoffPull pull;
    KIV_TRY_ASSIGN(pull.outdir, required_text(*sub, "outdir", "outdir"));
    return pull;
  }
  return std::unexpected(unknown_subcommand(name));
}

}  // namespace

ReadResult<WorkspaceArgs> read_workspace_args(const core::args::Matches& workspace) {
  WorkspaceArgs args;
  // Global in the subtree: wherever it was written, the value lands on `workspace`.
  KIV_TRY_ASSIGN(args.config, required_text(workspace, "config", "config"));
  KIV_TRY_ASSIGN(const core::args::Matches* sub, chosen_subcommand(workspace));
  const core::args::Matches& m = *sub;
  const std::string_view name = m.command().name;
  if (name == "credential") {
    KIV_TRY_ASSIGN(args.command, read_credential(m));
  } else if (name == "status") {
    args.command = Status{m.flag("pointers")};
  } else if (name == "publish") {
    args.command = Publish{m.flag("dry-run")};
  } else if (name == "sync") {
    args.command = Sync{optional_text(m, "handoff-outdir")};
  } else if (name == "drop") {
    args.command = Drop{m.texts("path")};
  } else if (name == "verify-index") {
    args.command = VerifyIndex{};
  } else if (name == "handoff") {
    KIV_TRY_ASSIGN(args.command, read_handoff(m));
  } else {
    return std::unexpected(unknown_subcommand(name));
  }
  return args;
}

}  // namespace kiv::cli
