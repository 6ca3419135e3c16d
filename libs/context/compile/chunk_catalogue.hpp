// The chunks of a work context, row by row: what each is keyed, which section
// it belongs to, whether the budget must keep it, the entity it names and its
// text. The texts are hashed with the context, so every template is exact.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "context/assessment/completeness.hpp"
#include "context/assessment/dependency_resolution.hpp"
#include "context/branch/branch_context.hpp"
#include "context/budget/context_chunks.hpp"
#include "context/compile/goal_context.hpp"
#include "context/delta/work_delta.hpp"
#include "context/values/record_views.hpp"
#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/executions/execution_record.hpp"

namespace kiv::context::compile {

// Something the context left out, and how many items it stands for.
struct OmittedRef {
  std::string reference;
  std::string kind;
  std::string reason;
  uint64_t count = 0;
  bool operator==(const OmittedRef&) const = default;
};

// {"count":..,"kind":..,"reason":..,"reference":..} (keys sorted).
core::Result<core::Json> serialize_omitted_ref(const OmittedRef& omitted);
// A JSON array of them, in their order.
core::Result<core::Json> serialize_omitted_refs(const std::vector<OmittedRef>& omitted);

budget::ContextChunk make_chunk(std::string key, budget::ChunkSection section, std::string text,
                                std::vector<budget::EntityRef> entities = {});
budget::EntityRef entity_ref(std::string id, uint64_t revision, std::string kind);
// [branch id, branch revision or 0] as the one entity of kind "branch".
std::vector<budget::EntityRef> branch_entities(const std::string& branch_id,
                                               std::optional<uint64_t> branch_revision);

// The work context's chunk lists as the catalogue fills them.
struct ChunkLists {
  std::vector<budget::ContextChunk> required;
  std::vector<budget::OptionalChunk> optional;
  std::vector<OmittedRef> omitted;

  void add_required(budget::ContextChunk chunk) { required.push_back(std::move(chunk)); }
  void add_optional(budget::ContextChunk chunk, uint16_t priority, uint64_t recency) {
    optional.push_back(
        budget::OptionalChunk{.chunk = std::move(chunk), .priority = priority, .recency = recency});
  }
};

// Each adds one issue and marks the assessment incomplete.
void add_completeness_issue(assessment::CompletenessAssessment& assessment, std::string field,
                            std::string code, std::string reference, std::string reason);
// Field "goal_context_complete".
void add_goal_issue(assessment::CompletenessAssessment& assessment, std::string code, std::string reference,
                    std::string reason);
// Field "recent_delta", code "scoped_delta_incomplete".
void add_recent_delta_issue(assessment::CompletenessAssessment& assessment, std::string reference,
                            std::string reason);

// Whether goals were found, and the issues of missing and unknown explicit goals.
void add_goal_issues(assessment::CompletenessAssessment& assessment, const std::vector<ContextGoal>& goals,
                     const std::vector<std::string>& goal_keys, const std::string& work_key_text);

// For each goal: its state check (at most one issue), then its chunks; after
// the loop a false `goal_context_complete` leaves the assessment incomplete.
void add_context_goal_chunks(ChunkLists& lists, assessment::CompletenessAssessment& assessment,
                             const std::vector<ContextGoal>& goals);

// "Context profile: minimal. …" when every source uses the minimal context profile.
budget::ContextChunk context_profile_chunk(std::vector<budget::EntityRef> entities = {});

// One required chunk per registered execution, its text the execution's status guidance.
core::Status add_execution_chunks(ChunkLists& lists,
                                  const std::vector<store::executions::Execution>& executions);

// The "branch-context" chunk of the context's branch (or the main line).
budget::ContextChunk branch_context_chunk(const branch::BranchContext& branch);

// The "identity" chunk: intent, selection basis, session (or "none"), phase (or "unknown"), title.
budget::ContextChunk identity_chunk(std::string_view intent, std::string_view selection_basis,
                                    const std::optional<std::string>& session_id, const core::WorkItem& work);

// The goal chunk (required) and, when the goal has a summary, its body (optional, priority 10).
void add_goal_chunks(ChunkLists& lists, const ContextGoal& goal);

// Inside a workstream boundary: one required chunk per rule whose applicability or
// severity the rules report left unresolved.
void add_unresolved_rule_chunks(ChunkLists& lists, const std::vector<values::RuleApplicability>& unresolved);

// The soft rules (optional, priority 50), then the info rules (priority 70); then an
// omitted reference for each soft or info rule whose applicability is unknown.
void add_optional_rule_chunks(ChunkLists& lists, const std::vector<values::SourcedRule>& soft,
                              const std::vector<values::SourcedRule>& info,
                              const std::vector<values::RuleApplicability>& unknown);

// The work item's summary (optional, priority 20) unless it is blank.
void add_work_summary_chunk(ChunkLists& lists, const core::WorkItem& work);

// The dependency rows: unavailable (required), unresolved (required),
// resolved (optional, priority 40) and the summary (required).
core::Status add_dependency_chunks(ChunkLists& lists, const assessment::DependencyResolution& resolution);

// One required chunk per accepted decision.
core::Status add_decision_chunks(ChunkLists& lists, const assessment::DependencyResolution& resolution);
// The chunk add_decision_chunks makes of one decision.
budget::ContextChunk decision_chunk(const assessment::DecisionView& decision);
// The tokens one accepted decision adds to a context that no workstream scopes: its chunk's block (its key
// and entity lines, its text and the line feed after it) and the line of `source`, its document, which
// the context then cites.
uint64_t decision_context_tokens(const assessment::DecisionView& decision,
                                 const budget::SourceVersion& source);

// What the delta rows read besides the delta itself.
struct DeltaChunkFacts {
  const delta::WorkDelta& delta;
  // The checkpoint the delta names, already loaded; NotFound when it names one and none is given.
  const store::sessions::CheckpointRecord* checkpoint = nullptr;
  bool scoped = false;             // inside a workstream boundary
  uint64_t snapshot_revision = 0;  // the snapshot's project revision
  // The sources the context cites; the changes of the others are optional
  // detail under one required line. Without a set every change is required.
  const std::set<std::string>* cited = nullptr;
};

// The delta rows: baseline, checkpoint, source changes, important events,
// folded process history and the delta gaps.
core::Status add_delta_chunks(ChunkLists& lists, const DeltaChunkFacts& facts);

// The evidence (optional, priority 55) and the evidence gaps (required).
void add_evidence_chunks(ChunkLists& lists, const assessment::DependencyResolution& resolution);

// The lines that show sorted issues, one each, or one for many of one kind and reason.
std::vector<std::string> completeness_issue_lines(const std::vector<assessment::CompletenessIssue>& issues);

// Sorts and dedupes the assessment's issues, then makes the "completeness" chunk.
budget::ContextChunk completeness_chunk(assessment::CompletenessAssessment& assessment);

}  // namespace kiv::context::compile
