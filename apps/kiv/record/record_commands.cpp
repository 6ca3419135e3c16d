/*
 * Ties the artifact, decision and evidence operations to the argument records and the functions
 * that run them. Each command tree has one constexpr table, checked at compile time and handed out
 * as a span. The tables have static storage, so the spans stay valid for the whole run.
 */
#include "kiv/record/record_commands.hpp"

#include "kiv/frame/field_reader.hpp"
#include "kiv/frame/operation_runner.hpp"
#include "kiv/record/artifact_handlers.hpp"
#include "kiv/record/record_handlers.hpp"

namespace kiv::cli::inline record {

using core::args::Matches;

namespace {

using runtime::operations::Operation;

constexpr OperationRunner kArtifactRunners[] = {
    runs_shared<Operation::ArtifactAdd, artifact_args::Add, run_artifact_add>(),
    runs_shared<Operation::ArtifactShow, artifact_args::Show, run_artifact_show>(),
    runs_shared<Operation::ArtifactCat, artifact_args::Cat, run_artifact_cat>(),
};
// A table that rows_of_tree does not accept for this tree name stops the build.
static_assert(rows_of_tree(kArtifactRunners, "artifact"));

constexpr OperationRunner kDecisionRunners[] = {
    runs_shared<Operation::DecisionShow, DecisionShowArgs, run_decision_show>(),
};
static_assert(rows_of_tree(kDecisionRunners, "decision"));

// The add row names no argument record, unlike the show row; run_evidence_add itself takes
// evidence_args::Add.
constexpr OperationRunner kEvidenceRunners[] = {
    runs_shared<Operation::EvidenceAdd, run_evidence_add>(),
    runs_shared<Operation::EvidenceShow, evidence_args::Show, run_evidence_show>(),
};
static_assert(rows_of_tree(kEvidenceRunners, "evidence"));

}  // namespace

std::span<const OperationRunner> artifact_runners() {
  return kArtifactRunners;
}

std::span<const OperationRunner> decision_runners() {
  return kDecisionRunners;
}

std::span<const OperationRunner> evidence_runners() {
  return kEvidenceRunners;
}

// clang-format off
}  // namespace kiv::cli::record
// clang-format on
