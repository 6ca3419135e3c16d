// Whether the facts behind one compiled context can be trusted: were the
// sources refreshed at the context's revision and are they fresh, does a
// current projection identify the work item, are its state and acceptance
// criteria known, is the rule context resolved, are the required
// dependencies, their authorities and the applicable decisions settled. A
// pure function of its facts: it reads no store, file or clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/assessment/dependency_resolution.hpp"
#include "context/assessment/evidence_assessment.hpp"
#include "context/assessment/source_refresh_report.hpp"
#include "context/branch/branch_context.hpp"
#include "context/budget/context_chunks.hpp"
#include "context/reads/context_reads.hpp"
#include "context/rules/rule_context.hpp"
#include "context/values/record_views.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::context::assessment {

inline constexpr std::string_view kCompleteStatus = "CONTEXT COMPLETE";
inline constexpr std::string_view kIncompleteStatus = "CONTEXT INCOMPLETE";
inline constexpr std::string_view kAssessmentScope =
    "Completeness of current required context facts and associations. Known unresolved dependencies and "
    "evidence "
    "gaps are retained; this does not certify task completion, verification execution or release readiness.";

// Borrowed facts of one compile.
struct CompletenessFacts {
  const reads::ProjectRecord& project;
  const std::optional<std::string>& branch_id;
  const std::string& work_item_key;
  const std::vector<values::SourceRecord>& sources;  // the active sources the compile considers
  const reads::SourcedWorkItem* work = nullptr;
  const rules::RulesReport* rules = nullptr;
  const DependencyResolution* dependencies = nullptr;
  const SourceRefreshReport* refresh = nullptr;
};

struct CompletenessIssue {
  std::string field;
  std::string code;
  std::string reference;
  std::string reason;
  auto operator<=>(const CompletenessIssue&) const = default;
};

struct CompletenessAssessment {
  std::string project_id;
  uint64_t project_revision = 0;
  std::string work_item_key;
  std::optional<std::string> branch_id;
  std::optional<branch::BranchContext> branch_context;  // set by the compile
  bool source_refresh_performed = false;
  std::string freshness_basis;
  bool source_fresh = false;
  bool work_item_found = false;
  bool work_state_complete = false;
  bool acceptance_complete = false;
  bool rules_complete = false;
  bool dependencies_complete = false;
  bool decision_context_complete = false;
  std::optional<bool> goal_context_complete;  // set by the compile
  std::vector<std::string> unresolved_required_dependencies;
  std::vector<EvidenceGap> evidence_gaps;
  std::vector<budget::SourceVersion> source_versions;
  std::vector<CompletenessIssue> issues;
  bool complete = false;
  std::string status;
  std::string assessment_scope;
};

// InvalidInput or RevisionConflict when the facts do not belong together;
// every other shortcoming is an issue or a false flag.
core::Result<CompletenessAssessment> assess_completeness(const CompletenessFacts& facts);

// Value forms; `branch_context` is left out while absent.
core::Result<core::Json> serialize_completeness(const CompletenessAssessment& assessment);

}  // namespace kiv::context::assessment

namespace kiv::core::codec {
KIV_RECORD(context::assessment::CompletenessIssue);
KIV_RECORD(context::assessment::CompletenessAssessment);
}  // namespace kiv::core::codec
