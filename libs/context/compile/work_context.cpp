#include "context/compile/work_context.hpp"

#include <utility>

#include "context/assessment/completeness.hpp"
#include "context/budget/token_count.hpp"
#include "context/compile/compile_entries.hpp"
#include "context/token_budget.hpp"
#include "core/codec/record.hpp"

namespace kiv::context::compile {

core::Result<CompiledContext> compile_without_work(reads::ContextReads& store, const NoWorkFacts& facts) {
  const reads::ProjectRecord& project = facts.project;
  KIV_TRY_ASSIGN(
      assessment::CompletenessAssessment completeness,
      assessment::assess_completeness(assessment::CompletenessFacts{.project = project,
                                                                    .branch_id = facts.branch_id,
                                                                    .work_item_key = facts.work_key_text,
                                                                    .sources = facts.sources,
                                                                    .work = nullptr,
                                                                    .rules = nullptr,
                                                                    .dependencies = nullptr,
                                                                    .refresh = &facts.refresh}));
  completeness.branch_context = facts.branch;

  std::string diagnostic =
      no_work_diagnostic(project.external_key, project.id, project.project_revision, facts.work_key_text);
  uint64_t tokens = budget::count_tokens(diagnostic);
  if (tokens > facts.token_budget)
    return std::unexpected(context_budget_exceeded(tokens, facts.token_budget));

  KIV_TRY_ASSIGN(reads::ProjectRecord current, store.find_project_by_id(project.id));
  if (current.project_revision != project.project_revision)
    return std::unexpected(
        core::Error::revision_conflict(project.project_revision, current.project_revision));

  CompiledContext compiled;
  compiled.selection_basis = facts.selection_basis;
  compiled.goal_selection_basis = facts.goal_selection_basis;
  compiled.session_id = facts.session_id;
  compiled.completeness = std::move(completeness);
  compiled.diagnostic_text = std::move(diagnostic);
  return screen_compiled_context(std::move(compiled));
}

void add_workstream_issues(assessment::CompletenessAssessment& assessment, bool workstream_inactive,
                           const std::vector<std::string>& delta_gaps, const std::string& work_key_text) {
  if (workstream_inactive) {
    assessment.work_state_complete = false;
    add_completeness_issue(assessment, "work_state_complete", "workstream_inactive", work_key_text,
                           std::string(kWorkstreamInactiveReason));
  }
  if (delta_gaps.empty()) return;
  std::string reason;
  for (const std::string& gap : delta_gaps) {
    if (!reason.empty()) reason += "; ";
    reason += gap;
  }
  add_recent_delta_issue(assessment, work_key_text, std::move(reason));
}

core::Result<core::Json> compile_request_value(const RequestValueFacts& facts) {
  core::Json value = core::Json::object();
  value["request"] = canonical_request_value(facts.request);
  value["effective_rule_scope"] = core::codec::to_json(facts.rules.scope);
  value["selection"] = facts.selection_basis;
  value["goal_selection"] = facts.goal_selection_basis;
  value["session"] = facts.session_id ? core::Json(*facts.session_id) : core::Json(nullptr);
  value["delta_baseline"] = facts.delta.after_revision;
  value["checkpoint"] =
      facts.delta.checkpoint_id ? core::Json(*facts.delta.checkpoint_id) : core::Json(nullptr);
  KIV_TRY_ASSIGN(core::Json completeness, assessment::serialize_completeness(facts.completeness));
  if (facts.scoped_sources) {
    core::Json cut = core::Json::object();
    for (const char* key : {"complete", "source_fresh", "work_state_complete", "acceptance_complete",
                            "rules_complete", "dependencies_complete", "decision_context_complete",
                            "goal_context_complete", "evidence_gaps", "issues"})
      cut[key] = completeness.contains(key) ? completeness[key] : core::Json(nullptr);
    cut["unresolved_dependencies"] = completeness["unresolved_required_dependencies"];
    completeness = std::move(cut);
  }
  value["completeness"] = std::move(completeness);
  KIV_TRY_ASSIGN(value["omitted_refs"], serialize_omitted_refs(facts.omitted_refs));
  if (facts.scoped_sources) {
    core::Json policies = core::Json::array();
    for (const values::SourceRecord& source : *facts.scoped_sources)
      policies.push_back(core::Json{{"id", source.id},
                                    {"adapter", source.adapter},
                                    {"format", source.format},
                                    {"role", source.role},
                                    {"config", source.config}});
    value["source_policies"] = std::move(policies);
  }
  return value;
}

}  // namespace kiv::context::compile
