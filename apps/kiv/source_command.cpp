#include "kiv/source_command.hpp"

namespace kiv::cli {
namespace {

ReadResult<RelocateArgs> read_relocate_args(const core::args::Matches& m) {
  RelocateArgs args;
  KIV_TRY_ASSIGN(args.source, required_text(m, "source", "source"));
  KIV_TRY_ASSIGN(args.to, required_text(m, "to", "to"));
  args.accept = m.flag("accept");
  args.expected_preview = optional_text(m, "expected-preview");
  return args;
}

}  // namespace

ReadResult<SourceCommand> read_source_command(const core::args::Matches& source) {
  KIV_TRY_ASSIGN(const core::args::Matches* sub, chosen_subcommand(source));
  const core::args::Matches& m = *sub;
  const std::string_view name = m.command().name;
  if (name == "inventory") {
    SourceInventoryArgs args;
    args.includes = m.texts("include");
    args.exclude_globs = m.texts("exclude-glob");
    args.baseline = optional_text(m, "baseline");
    return args;
  }
  if (name == "relocate") return read_relocate_args(m);
  if (name == "relocate-status") {
    RelocateStatusArgs args;
    KIV_TRY_ASSIGN(args.fingerprint, required_text(m, "fingerprint", "fingerprint"));
    return args;
  }
  if (name == "relocate-recover") {
    RelocateRecoverArgs args;
    KIV_TRY_ASSIGN(args.fingerprint, required_text(m, "fingerprint", "fingerprint"));
    return args;
  }
  if (name == "changes") return read_history_window(m);
  if (name == "configure") {
    SourceConfigureArgs args;
    KIV_TRY_ASSIGN(args.manifest, required_text(m, "manifest", "manifest"));
    args.accept = m.flag("accept");
    args.expected_preview = optional_text(m, "expected-preview");
    return args;
  }
  if (name == "configure-status") {
    SourceConfigureStatusArgs args;
    KIV_TRY_ASSIGN(args.preview_fingerprint, required_text(m, "preview-fingerprint", "preview_fingerprint"));
    return args;
  }
  if (name == "show") return read_source_read(m);
  if (name == "history") return read_args<SourceHistoryArgs>(m);
  if (name == "list") return SourceListArgs{};
  if (name == "scan") return SourceScanArgs{};
  if (name == "reindex") return SourceReindexArgs{m.flag("force")};
  return std::unexpected(unknown_subcommand(name));
}

}  // namespace kiv::cli
