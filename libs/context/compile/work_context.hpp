// Steps of a work context compilation: what a compile returns when no
// current work could be resolved, and the request value the budget hashes
// with the context.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "context/assessment/source_refresh_report.hpp"
#include "context/branch/branch_context.hpp"
#include "context/compile/compiled_context.hpp"
#include "context/delta/work_delta.hpp"
#include "context/reads/context_reads.hpp"
#include "context/request/context_request.hpp"
#include "context/rules/rule_context.hpp"
#include "context/values/record_views.hpp"
#include "core/errors.hpp"

namespace kiv::context::compile {

// What a compile settled before it found no work item.
struct NoWorkFacts {
  const reads::ProjectRecord& project;  // as read at the start; its revision is the snapshot's
  const std::optional<std::string>& branch_id;
  const branch::BranchContext& branch;
  const std::vector<values::SourceRecord>& sources;
  const assessment::SourceRefreshReport& refresh;
  std::string work_key_text;
  std::string selection_basis;
  std::string goal_selection_basis;
  std::optional<std::string> session_id;
  uint64_t token_budget = 0;
};

// The incomplete context with the diagnostic text and no work context:
// BudgetExceeded when the text does not fit the budget, RevisionConflict when
// the project moved since the start, ContextIncomplete when the result holds a secret.
core::Result<CompiledContext> compile_without_work(reads::ContextReads& store, const NoWorkFacts& facts);

inline constexpr std::string_view kWorkstreamInactiveReason =
    "Workstream is paused or archived; inspect current policy before continuing execution";

// The compile's own issues, before the goal issues: inside a boundary, an
// inactive workstream (which also clears `work_state_complete`) and the delta's gaps.
void add_workstream_issues(assessment::CompletenessAssessment& assessment, bool workstream_inactive,
                           const std::vector<std::string>& delta_gaps, const std::string& work_key_text);

// What the request value describes.
struct RequestValueFacts {
  const request::ContextRequest& request;
  const rules::RulesReport& rules;
  std::string selection_basis;
  std::string goal_selection_basis;
  std::optional<std::string> session_id;
  const delta::WorkDelta& delta;
  const assessment::CompletenessAssessment& completeness;
  const std::vector<OmittedRef>& omitted_refs;
  // Inside a workstream boundary: the narrowed sources; null without one.
  const std::vector<values::SourceRecord>* scoped_sources = nullptr;
};

// The request as the context hash covers it (keys print sorted). Inside a
// boundary the completeness is cut to its flags, gaps and issues, and the
// sources' policies are added.
core::Result<core::Json> compile_request_value(const RequestValueFacts& facts);

}  // namespace kiv::context::compile
