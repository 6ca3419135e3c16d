#include "kiv/record_commands.hpp"

namespace kiv::cli {

ReadResult<ArtifactCommand> read_artifact_command(const core::args::Matches& artifact) {
  KIV_TRY_ASSIGN(const core::args::Matches* sub, chosen_subcommand(artifact));
  const core::args::Matches& m = *sub;
  const std::string_view name = m.command().name;
  if (name == "add") {
    artifact_args::Add args;
    KIV_TRY_ASSIGN(args.path, required_text(m, "path", "path"));
    KIV_TRY_ASSIGN(args.artifact_type, required_text(m, "type", "artifact_type"));
    KIV_TRY_ASSIGN(args.mime, required_text(m, "mime", "mime"));
    KIV_TRY_ASSIGN(args.source_event, required_text(m, "source-event", "source_event"));
    KIV_TRY_ASSIGN(args.max_bytes, required_number(m, "max-bytes", "max_bytes"));
    KIV_TRY_ASSIGN(args.expected_revision, required_number(m, "expected-revision", "expected_revision"));
    return args;
  }
  if (name == "show") {
    artifact_args::Show args;
    KIV_TRY_ASSIGN(args.id, required_text(m, "id", "id"));
    return args;
  }
  if (name == "cat") {
    artifact_args::Cat args;
    KIV_TRY_ASSIGN(args.id, required_text(m, "id", "id"));
    KIV_TRY_ASSIGN(args.max_bytes, required_number(m, "max-bytes", "max_bytes"));
    return args;
  }
  return std::unexpected(unknown_subcommand(name));
}

ReadResult<DecisionCommand> read_decision_command(const core::args::Matches& decision) {
  KIV_TRY_ASSIGN(const core::args::Matches* sub, chosen_subcommand(decision));
  const std::string_view name = sub->command().name;
  if (name != "show") return std::unexpected(unknown_subcommand(name));
  DecisionShowArgs args;
  KIV_TRY_ASSIGN(args.id, required_text(*sub, "id", "id"));
  args.full = sub->flag("full");
  KIV_TRY_ASSIGN(args.max_bytes, required_number(*sub, "max-bytes", "max_bytes"));
  return args;
}

ReadResult<EvidenceCommand> read_evidence_command(const core::args::Matches& evidence) {
  KIV_TRY_ASSIGN(const core::args::Matches* sub, chosen_subcommand(evidence));
  const core::args::Matches& m = *sub;
  const std::string_view name = m.command().name;
  if (name == "add") {
    evidence_args::Add args;
    KIV_TRY_ASSIGN(args.input, required_text(m, "input", "input"));
    KIV_TRY_ASSIGN(args.expected_revision, required_number(m, "expected-revision", "expected_revision"));
    return args;
  }
  if (name == "show") {
    evidence_args::Show args;
    KIV_TRY_ASSIGN(args.id, required_text(m, "id", "id"));
    args.source_sha = optional_text(m, "source-sha");
    args.content = m.flag("content");
    KIV_TRY_ASSIGN(args.max_bytes, required_number(m, "max-bytes", "max_bytes"));
    return args;
  }
  return std::unexpected(unknown_subcommand(name));
}

}  // namespace kiv::cli
