// What one work item on one branch depends on and whether those dependencies
// are done, which accepted decisions bind it and which are in doubt, which
// evidence stands behind it, and from which source versions all of it was
// read. Built on one of two roads: unscoped over the project's store, ending
// with a check that the project revision did not move, or through a
// workstream-scoped read, ending with the content-review check.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/assessment/evidence_assessment.hpp"
#include "context/budget/context_chunks.hpp"
#include "context/reads/context_reads.hpp"
#include "context/values/record_views.hpp"
#include "core/catalog.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::context::assessment {

inline constexpr std::string_view kEmptyDecisionStatement = "accepted decision statement is empty";
// The reason an accepted decision without a statement leaves a context incomplete: where the decisions
// adapter looks for one, naming the document at `locator` unless the decision's key already names it (then
// the reasons of many such decisions are one text, which a context lists once).
std::string empty_statement_reason(std::string_view external_key, std::string_view locator);
inline constexpr std::string_view kUnreviewedContent =
    "selected context contains unreviewed, stale or nonreviewable content; refresh and review the source "
    "before "
    "consuming it";

struct DependencyView {
  core::ProjectionMeta meta;
  std::string title;
  core::WorkStatus status = core::WorkStatus::Unknown;
  std::string raw_status;
  std::string next_action;
  std::optional<std::string> blocker;
  core::SourceFreshness freshness = core::SourceFreshness::Fresh;
  bool operator==(const DependencyView&) const = default;
};

struct DecisionView {
  core::ProjectionMeta meta;
  std::string title;
  core::DecisionStatus status = core::DecisionStatus::Unknown;
  std::string raw_status;
  std::string statement;
  std::vector<std::string> affected_keys;
  std::vector<std::string> paths;
  bool operator==(const DecisionView&) const = default;
};

struct UncertainDecision {
  core::ProjectionMeta meta;
  std::vector<std::string> reasons;
  bool operator==(const UncertainDecision&) const = default;
};

struct DependencyResolution {
  std::string project_id;
  uint64_t project_revision = 0;  // at which the work item was read
  std::string work_item_id;
  std::string work_item_key;
  std::optional<std::string> branch_id;
  std::optional<std::string> requested_source_sha;
  std::vector<DependencyView> unresolved_dependencies;
  std::vector<DependencyView> resolved_dependencies;
  std::vector<core::Edge> required_edges;
  std::vector<std::string> missing_dependencies;
  std::vector<values::UnavailableDependency> unavailable_dependencies;
  std::vector<std::string> dependency_cycles;
  std::vector<DecisionView> accepted_decisions;
  std::vector<UncertainDecision> uncertain_decisions;
  std::vector<EvidenceView> evidence;
  std::vector<EvidenceGap> evidence_gaps;
  std::vector<budget::SourceVersion> source_revisions;
  std::vector<std::string> source_issues;
  // Every source met while building, by id; emptied by the finish and never written out.
  std::map<std::string, values::SourceRecord> collected_sources;
};

// A required dependency edge with the source that declared it.
struct RequiredEdge {
  core::Edge edge;
  values::SourceRecord source;
};

// The work items reachable through required depends_on edges, as the store reads them.
struct DependencyGraph {
  std::vector<reads::SourcedWorkItem> items;  // the work item itself excluded, by key
  std::vector<RequiredEdge> required_edges;   // by from key, to key, edge id
  std::vector<std::string> missing;           // ascending
  std::vector<std::string> cycles;            // ascending
};

// One accepted decision as the store judged its applicability to the work item.
struct DecisionEntry {
  core::Decision decision;
  values::SourceRecord source;
  std::vector<std::string> reasons;  // empty when it applies and its sources are fresh
};

// The store reads of the unscoped road, over one store.
class DependencyReads {
 public:
  virtual ~DependencyReads() = default;
  // Required edges only.
  virtual core::Result<DependencyGraph> load_graph(const std::string& project_id,
                                                   const std::string& work_key) = 0;
  // `paths`, when given, replace the work item's own paths.
  virtual core::Result<std::vector<DecisionEntry>> decision_applicability(
      const std::string& project_id, const std::string& work_key,
      const std::optional<std::vector<std::string>>& paths) = 0;
  virtual core::Result<std::vector<EvidenceEntry>> evidence_currency(
      const std::string& project_id, const std::string& work_key,
      const std::optional<std::string>& source_sha, const std::optional<std::string>& branch_id) = 0;
};

// The reads of the workstream-scoped road, through one scoped read.
class ScopedDependencyReads {
 public:
  virtual ~ScopedDependencyReads() = default;
  virtual std::string project_id() = 0;
  virtual core::Result<reads::SourcedWorkItem> resolve_visible_work(const std::string& key) = 0;
  struct ScopedGraph {
    DependencyGraph graph;
    std::vector<values::UnavailableDependency> unavailable;
  };
  virtual core::Result<ScopedGraph> resolve_work_dependencies(const std::string& work_key) = 0;
  virtual core::Result<std::vector<DecisionEntry>> work_decision_status(
      const std::string& work_key, const std::optional<std::vector<std::string>>& paths) = 0;
  virtual core::Result<std::vector<EvidenceEntry>> work_evidence_status(
      const std::string& work_key, const std::optional<std::string>& source_sha,
      const std::optional<std::string>& branch_id) = 0;
  virtual core::Status verify_reviewed_output(const core::Json& value) = 0;
};

// Inner steps shared by both roads.
DependencyResolution start_dependency_resolution(const std::string& project_id,
                                                 const reads::SourcedWorkItem& work,
                                                 const std::optional<std::string>& branch_id,
                                                 const DependencyGraph& graph,
                                                 std::vector<values::UnavailableDependency> unavailable);
void merge_decision_applicability(DependencyResolution& resolution,
                                  const std::vector<DecisionEntry>& entries);
// Leaves the resolution as it was on failure.
core::Status assess_evidence(DependencyResolution& resolution, const std::vector<EvidenceEntry>& entries,
                             const std::optional<std::string>& requested_source_sha);
void finish_dependency_resolution(DependencyResolution& resolution);

// The unscoped road, in the order a compile calls it.
core::Result<DependencyResolution> start_unscoped_resolution(reads::ContextReads& store,
                                                             DependencyReads& reads,
                                                             const std::string& project_id,
                                                             const std::string& work_selector,
                                                             const std::optional<std::string>& branch_id);
core::Status decision_context_for_work(DependencyResolution& resolution, DependencyReads& reads,
                                       const std::optional<std::vector<std::string>>& paths);
core::Status assess_work_evidence(DependencyResolution& resolution, DependencyReads& reads,
                                  const std::optional<std::string>& requested_source_sha);
// RevisionConflict (expected the resolution's, actual the project's) when the project moved meanwhile.
core::Result<DependencyResolution> finish_unscoped_resolution(reads::ContextReads& store,
                                                              DependencyResolution resolution);

// The scoped road, whole.
core::Result<DependencyResolution> resolve_dependencies(
    ScopedDependencyReads& scoped, const std::string& work_selector,
    const std::optional<std::string>& branch_id, const std::optional<std::string>& requested_source_sha,
    const std::optional<std::vector<std::string>>& paths);

// ContextIncomplete kUnreviewedContent when flagged content of the resolution is not as reviewed.
core::Status verify_resolution_reviewed(ScopedDependencyReads& scoped,
                                        const DependencyResolution& resolution);

// Value forms; `unavailable_dependencies` is left out when empty.
core::Json serialize_dependency_resolution(const DependencyResolution& resolution);

}  // namespace kiv::context::assessment

namespace kiv::core::codec {
KIV_RECORD(context::assessment::DependencyView);
KIV_RECORD(context::assessment::DecisionView);
KIV_RECORD(context::assessment::UncertainDecision);
KIV_RECORD(context::assessment::DependencyResolution);
}  // namespace kiv::core::codec
