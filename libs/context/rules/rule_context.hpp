// Which of the project's rules bind one piece of work: every active rule judged
// against the work's scope and grouped into hard, soft and info rules, rules of
// unknown applicability and rules that plainly do not apply; and the rules
// report of a work item, which adds the work item's own readiness issues, the
// rules that block a complete answer and the sources the answer rests on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/budget/context_chunks.hpp"
#include "context/reads/context_reads.hpp"
#include "context/request/context_request.hpp"
#include "context/values/record_views.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"

namespace kiv::context::rules {

// The caller's part of a scope.
struct RuleScopeRequest {
  std::optional<std::string> agent_id;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::vector<std::string>> tags;
};

inline constexpr std::string_view kPathsFromCaller = "caller";
inline constexpr std::string_view kPathsFromWorkSource = "work_source";
inline constexpr std::string_view kPathsUnknownBroadScope = "unknown_broad_scope";

struct RuleContext {
  std::vector<values::SourcedRule> hard;
  std::vector<values::SourcedRule> soft;
  std::vector<values::SourcedRule> info;
  std::vector<values::RuleApplicability> unknown;
  std::vector<values::RuleApplicability> not_applicable;
  request::WorkScope context;
  std::string paths_origin;
};

// The work item as the rules report shows it.
struct WorkView {
  core::ProjectionMeta meta;
  core::WorkStatus status = core::WorkStatus::Unknown;
  std::string raw_status;
  std::vector<std::string> acceptance;
  std::optional<std::string> blocker;
  std::string next_action;
};

struct RulesReport {
  std::string project_id;
  uint64_t project_revision = 0;
  std::optional<std::string> branch_id;
  WorkView work;
  std::vector<core::Rule> rules;  // the hard rules, in the rule context's order
  request::WorkScope scope;
  std::string paths_origin;
  std::vector<budget::SourceVersion> source_revisions;
  std::vector<values::RuleApplicability> unresolved;
  std::vector<std::string> issues;
  bool complete = false;
};

inline constexpr std::string_view kNotCoveredByReview =
    "selected context is not covered by its current source review; refresh or review the source";

core::Result<RuleContext> compile_rule_context(reads::ContextReads& store,
                                               const reads::ProjectRecord& project,
                                               const std::optional<reads::SourcedWorkItem>& work,
                                               const RuleScopeRequest& request);

core::Result<RulesReport> compile_rules_report(reads::ContextReads& store, const std::string& project_id,
                                               const std::string& work_key,
                                               const std::optional<std::string>& branch_id,
                                               const RuleScopeRequest& request);

// The rules report and the rule context it was built from, for a caller that needs both: one rule
// read and one review check serve the two.
struct RulesAnswer {
  RulesReport report;
  RuleContext context;
  std::string work_item_id;  // the work item the rule context was judged against
};
core::Result<RulesAnswer> compile_rules_answer(reads::ContextReads& store, const std::string& project_id,
                                               const std::string& work_key,
                                               const std::optional<std::string>& branch_id,
                                               const RuleScopeRequest& request);

// The unknown entries whose rule is hard or has no severity.
std::vector<values::RuleApplicability> retain_unresolved_rules(
    const std::vector<values::RuleApplicability>& unknown);

// ContextIncomplete with kNotCoveredByReview when the store's review check fails.
core::Result<RuleContext> verify_reviewed_rule_context(reads::ContextReads& store, RuleContext context);
// The compact text of the rule context, as its codec writes it, handed to `sink` in pieces that each
// end after a whole rule.
void write_rule_context_pieces(const RuleContext& context, const std::function<void(std::string_view)>& sink);
core::Result<RulesReport> verify_reviewed_rules_report(reads::ContextReads& store, RulesReport report);

}  // namespace kiv::context::rules

namespace kiv::core::codec {
KIV_RECORD(context::rules::RuleContext);
KIV_RECORD(context::rules::WorkView);
KIV_RECORD(context::rules::RulesReport);
}  // namespace kiv::core::codec
