/*
 * Declares the field layouts of the decision and evidence arguments and turns matched artifact,
 * decision and evidence command lines into typed commands. Each reader pairs a command type with
 * its grammar's subcommand table, so a new subcommand has to be added to both.
 */
#include "kiv/record_commands.hpp"

#include "core/codec/record_layout.hpp"
#include "kiv/artifact_handlers.hpp"
#include "kiv/frame/field_reader.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(cli::DecisionShowArgs, .fields = {field<&R::id>(), field<&R::full>().defaulted(),
                                                    field<&R::max_bytes>().defaulted()});

KIV_RECORD_LAYOUT(cli::evidence_args::Add, .fields = {field<&R::input>(), field<&R::expected_revision>()});
// No range for `max_bytes` is stated here; the show handler itself refuses 0 when content is asked
// for.
KIV_RECORD_LAYOUT(cli::evidence_args::Show,
                  .fields = {field<&R::id>(), field<&R::source_sha>(), field<&R::content>().defaulted(),
                             field<&R::max_bytes>().defaulted()});

}  // namespace kiv::core::codec

namespace kiv::cli {

using core::args::Matches;

ReadResult<ArtifactCommand> read_artifact_command(const Matches& artifact) {
  return read_alternative<ArtifactCommand, record_grammar::kArtifactSubcommands>(artifact);
}

ReadResult<DecisionCommand> read_decision_command(const Matches& decision) {
  return read_alternative<DecisionCommand, record_grammar::kDecisionSubcommands>(decision);
}

ReadResult<EvidenceCommand> read_evidence_command(const Matches& evidence) {
  return read_alternative<EvidenceCommand, record_grammar::kEvidenceSubcommands>(evidence);
}

}  // namespace kiv::cli
