#include "kiv/record_commands.hpp"

#include "core/codec/record_layout.hpp"
#include "kiv/artifact_handlers.hpp"
#include "kiv/frame/field_reader.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(cli::DecisionShowArgs, .fields = {field<&R::id>(), field<&R::full>().defaulted(),
                                                    field<&R::max_bytes>().defaulted()});

KIV_RECORD_LAYOUT(cli::evidence_args::Add, .fields = {field<&R::input>(), field<&R::expected_revision>()});
KIV_RECORD_LAYOUT(cli::evidence_args::Show,
                  .fields = {field<&R::id>(), field<&R::source_sha>(), field<&R::content>().defaulted(),
                             field<&R::max_bytes>().defaulted()});

}  // namespace kiv::core::codec

namespace kiv::cli {
namespace {

using core::args::Matches;

// Each parallel to its subcommand table.
constexpr ReadResult<ArtifactCommand> (*kArtifactReaders[])(const Matches&) = {
    read_into<ArtifactCommand, read_args<artifact_args::Add>>,
    read_into<ArtifactCommand, read_args<artifact_args::Show>>,
    read_into<ArtifactCommand, read_args<artifact_args::Cat>>,
};
static_assert(std::size(kArtifactReaders) == std::size(record_grammar::kArtifactSubcommands));

constexpr ReadResult<DecisionCommand> (*kDecisionReaders[])(const Matches&) = {
    read_into<DecisionCommand, read_args<DecisionShowArgs>>,
};
static_assert(std::size(kDecisionReaders) == std::size(record_grammar::kDecisionSubcommands));

constexpr ReadResult<EvidenceCommand> (*kEvidenceReaders[])(const Matches&) = {
    read_into<EvidenceCommand, read_args<evidence_args::Add>>,
    read_into<EvidenceCommand, read_args<evidence_args::Show>>,
};
static_assert(std::size(kEvidenceReaders) == std::size(record_grammar::kEvidenceSubcommands));

}  // namespace

ReadResult<ArtifactCommand> read_artifact_command(const Matches& artifact) {
  return read_chosen(artifact, record_grammar::kArtifactSubcommands, kArtifactReaders);
}

ReadResult<DecisionCommand> read_decision_command(const Matches& decision) {
  return read_chosen(decision, record_grammar::kDecisionSubcommands, kDecisionReaders);
}

ReadResult<EvidenceCommand> read_evidence_command(const Matches& evidence) {
  return read_chosen(evidence, record_grammar::kEvidenceSubcommands, kEvidenceReaders);
}

}  // namespace kiv::cli
