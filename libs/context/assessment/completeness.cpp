/*
 * Turns the borrowed facts of one compile into flags, a list of issues and one verdict. The facts
 * are first checked to belong together; a mismatch ends the call with an error, while later
 * shortcomings become issues or false flags. The sections then run in order over one shared issue
 * list: refresh, work item, rules, dependencies and decisions. The dependency section judges
 * itself by how far that list grew, so the order of the steps matters. At the end the lists are
 * sorted and the flags are combined, and the record layouts below give the result its JSON form.
 */
#include "context/assessment/completeness.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "context/values/value_forms.hpp"
#include "core/codec/record_layout.hpp"
#include "core/text.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"

namespace kiv::context::assessment {
namespace {

constexpr std::string_view kMismatch = "completeness facts must refer to the same project, work and branch";

bool fresh(const values::SourceRecord& s) {
  return s.freshness == core::SourceFreshness::Fresh;
}

// False without a refresh report, so a missing refresh does not mark a single domain as failed
// here. The assessment records that case once, through source_fresh.
bool any_issue_in(const SourceRefreshReport* refresh, std::string_view domain) {
  if (!refresh) return false;
  return std::ranges::any_of(refresh->source_issues,
                             [&](const budget::ContextDiagnostic& d) { return concerns_domain(d, domain); });
}

// Absent facts are skipped, so a compile that found no work item still passes and gets an
// assessment. Facts that are present must match the project, and must have been read at its
// revision.
core::Status check_facts(const CompletenessFacts& f) {
  const reads::ProjectRecord& p = f.project;
  if (f.refresh) {
    // The project is compared before the revision, because revision numbers of two different
    // projects say nothing about each other. A foreign report is therefore invalid input and not a
    // revision conflict.
    if (f.refresh->project_id != p.id)
      return core::fail(core::Error::invalid_input("freshness report belongs to another project"));
    if (f.refresh->project_revision != p.project_revision)
      return core::fail(core::Error::revision_conflict(f.refresh->project_revision, p.project_revision));
  }
  // A null pointer stands for a fact that was not supplied. With the project at revision 7, a work
  // item read at 7, no rules and dependencies read at 6, the loop passes the first, skips the
  // second and fails on the third.
  for (const uint64_t* revision :
       {f.work ? &f.work->project_revision : nullptr, f.rules ? &f.rules->project_revision : nullptr,
        f.dependencies ? &f.dependencies->project_revision : nullptr}) {
    if (revision && *revision != p.project_revision)
      return core::fail(core::Error::revision_conflict(p.project_revision, *revision));
  }
  // Runs after the revision checks, so a fact that is both outdated and for another branch is
  // reported as a revision conflict. Branch ids are compared as optionals: two absent ids match,
  // while an absent and a present one do not.
  bool same = true;
  if (f.work)
    same = same && f.work->source.project_id == p.id && f.work->item.meta.external_key == f.work_item_key;
  if (f.rules)
    same = same && f.rules->project_id == p.id && f.rules->work.meta.external_key == f.work_item_key &&
           f.rules->branch_id == f.branch_id;
  if (f.dependencies)
    same = same && f.dependencies->project_id == p.id && f.dependencies->work_item_key == f.work_item_key &&
           f.dependencies->branch_id == f.branch_id;
  if (!same) return core::fail(core::Error::invalid_input(std::string(kMismatch)));
  return {};
}

// Collects issues in the order they are found, duplicates included. Sorting and removal of
// duplicates wait until the end, because the dependency section compares list sizes while the list
// is still growing.
class Issues {
 public:
  std::vector<CompletenessIssue> list;
  void add(std::string_view field, std::string_view code, std::string reference, std::string reason) {
    list.push_back({std::string(field), std::string(code), std::move(reference), std::move(reason)});
  }
};

// Tells whether an unresolved dependency is at least well described; it need not be finished. A
// fresh, blocked dependency with a next action and the blocker "waiting for keys" is known, but
// with the blocker absent or blank it is not.
bool dependency_state_known(const DependencyView& d) {
  if (d.freshness != core::SourceFreshness::Fresh || d.status == core::WorkStatus::Unknown ||
      core::text::is_blank(d.next_action))
    return false;
  return d.status != core::WorkStatus::Blocked || (d.blocker && !core::text::is_blank(*d.blocker));
}

}  // namespace

// Flags start false in the result and are raised by the section that can prove them, so a section
// whose facts are absent leaves its flags false.
core::Result<CompletenessAssessment> assess_completeness(const CompletenessFacts& f) {
  KIV_TRY(check_facts(f));
  const std::string& project_key = f.project.external_key;
  CompletenessAssessment a;
  Issues issues;

  // Refresh.
  if (f.refresh) {
    for (const budget::ContextDiagnostic& d : f.refresh->source_issues) {
      // A file that kept changing while the refresh read it needs no reindex: the command runs again.
      const bool moved = d.locator && source::indexer::moved_while_read(d.code, d.message);
      // The reference falls back to the mapping when the diagnostic carries no locator.
      // Dereferencing the locator is valid in the first branch because `moved` can be true only
      // when there is one.
      issues.add("source_fresh", "source_refresh_failed", d.locator.value_or(d.mapping),
                 moved ? source::indexer::moved_while_read_text({*d.locator})
                       : fmt::format("{}: {}", d.code, d.message));
    }
    if (f.refresh->sources_awaiting_projection != 0)
      issues.add("source_fresh", "source_projection_pending", project_key,
                 fmt::format("{} sources await projection", f.refresh->sources_awaiting_projection));
    // Covers a refresh that reports failure without naming a cause, so that the false source_fresh
    // flag still has an issue to explain it.
    if (!f.refresh->source_refresh_ok && f.refresh->source_issues.empty())
      issues.add("source_fresh", "source_refresh_failed", project_key, "Source refresh did not complete");
  } else {
    issues.add("source_fresh", "source_refresh_missing", project_key,
               "No Source refresh was performed for this assessment");
  }
  // Stays true for an empty source list; the flag then rests on the refresh report alone.
  bool all_fresh = true;
  for (const values::SourceRecord& s : f.sources) {
    if (fresh(s)) continue;
    all_fresh = false;
    issues.add("source_fresh", "source_not_fresh", s.id,
               fmt::format("{} is {}", s.locator, values::debug_name(s.freshness)));
  }
  // Testing the pointer first guards the reads after it. Without a refresh the flag is false even
  // when the recorded sources are all marked fresh.
  a.source_fresh =
      f.refresh && f.refresh->source_refresh_ok && f.refresh->sources_awaiting_projection == 0 && all_fresh;

  // Work item.
  a.work_item_found = f.work != nullptr;
  if (!f.work) {
    issues.add("work_item_found", "work_item_not_found", f.work_item_key,
               "No active source projection identifies this work item");
  } else {
    const core::WorkItem& item = f.work->item;
    // A refresh problem anywhere in the work item's domain counts as stale, even if the item's own
    // source record is still marked fresh. Staleness fails both the acceptance and the work state
    // check below.
    bool stale = !fresh(f.work->source) || any_issue_in(f.refresh, f.work->source.domain);
    // The separate empty test is needed because none_of is true for an empty list. One blank entry
    // is enough to fail: {"builds", " "} is not complete.
    a.acceptance_complete =
        !stale && !item.acceptance.empty() &&
        std::ranges::none_of(item.acceptance, [](const std::string& c) { return core::text::is_blank(c); });
    if (!a.acceptance_complete)
      issues.add("acceptance_complete", "acceptance_missing_or_stale", f.work_item_key,
                 "Current work needs fresh, nonempty acceptance criteria with no blank entries");
    a.work_state_complete =
        !stale && item.status != core::WorkStatus::Unknown && !core::text::is_blank(item.next_action) &&
        (item.status != core::WorkStatus::Blocked || (item.blocker && !core::text::is_blank(*item.blocker)));
    if (!a.work_state_complete)
      issues.add("work_state_complete", "work_state_incomplete", f.work_item_key,
                 "Status and next action must be known/current; blocked work needs a reason");
  }

  // Rules.
  std::vector<core::Json> configs;
  // The profile test takes the configs of the whole source list, so they are gathered here in the
  // same pass that looks at the rules sources.
  configs.reserve(f.sources.size());
  bool has_rules_source = false;
  // Remains true when there is no rules source, which lets a minimal profile pass without one. A
  // rules source that does exist must be fresh under either profile.
  bool rules_sources_fresh = true;
  for (const values::SourceRecord& s : f.sources) {
    configs.push_back(s.config);
    if (s.domain != "rules") continue;
    has_rules_source = true;
    rules_sources_fresh = rules_sources_fresh && fresh(s);
  }
  bool minimal = source::manifest::is_minimal_context_profile(configs);
  if (!minimal && !has_rules_source)
    issues.add("rules_complete", "rules_source_missing", project_key,
               "No active rules source defines the required rule context");
  if (f.rules)
    for (const values::RuleApplicability& entry : f.rules->unresolved)
      issues.add("rules_complete", "hard_rule_unresolved", entry.rule.item.meta.external_key,
                 fmt::format("{}", fmt::join(entry.reasons, "; ")));
  // A rules report is required even for the minimal profile. An unresolved rule or a refresh
  // problem in the rules domain also keeps the flag false.
  a.rules_complete = f.rules && (minimal || has_rules_source) && f.rules->unresolved.empty() &&
                     !any_issue_in(f.refresh, "rules") && rules_sources_fresh;

  // Dependencies, decisions and evidence.
  if (f.dependencies) {
    const DependencyResolution& d = *f.dependencies;
    // Remembers the list size so that the section can tell later whether it added an issue.
    // Whatever is added between here and the comparison counts against dependencies_complete.
    size_t before = issues.list.size();
    for (const values::UnavailableDependency& u : d.unavailable_dependencies) {
      std::string reference = "dependency:" + u.edge_id;
      issues.add(
          "dependencies_complete", "required_dependency_unavailable", reference,
          "Required dependency is unavailable in this workstream; obtain an authorized delivery before "
          "proceeding");
      // The move must follow the add above, which takes its own copy of the reference.
      a.unresolved_required_dependencies.push_back(std::move(reference));
    }
    for (const std::string& key : d.missing_dependencies)
      issues.add("dependencies_complete", "required_dependency_missing", key,
                 "Required dependency has no active source fact");
    for (const std::string& key : d.dependency_cycles)
      issues.add("dependencies_complete", "dependency_cycle", key,
                 "Required dependency participates in a cycle");
    for (const DependencyView& view : d.unresolved_dependencies) {
      // The key is listed even when the state is known, and then no issue is added. An unresolved
      // dependency that is fresh and well described therefore does not by itself make the context
      // incomplete.
      a.unresolved_required_dependencies.push_back(view.meta.external_key);
      if (!dependency_state_known(view))
        issues.add("dependencies_complete", "required_dependency_state_incomplete", view.meta.external_key,
                   "Required dependency needs fresh known status, next action and any blocked reason");
    }
    // ULID texts order as their numbers do.
    std::set<std::string> authorities;
    // Gathers the ids of the sources that the dependency result rests on: the work item, the
    // required edges, and both resolved and unresolved dependencies. The set makes a source shared
    // by several of them get checked once.
    if (f.work) authorities.insert(f.work->source.id);
    for (const core::Edge& edge : d.required_edges) authorities.insert(edge.source_ref.source_id);
    for (const auto* list : {&d.resolved_dependencies, &d.unresolved_dependencies})
      for (const DependencyView& view : *list) authorities.insert(view.meta.source_ref.source_id);
    for (const std::string& id : authorities) {
      auto source = std::ranges::find(f.sources, id, &values::SourceRecord::id);
      // The end test comes first because the iterator may be dereferenced only after a match. An
      // authority outside the considered sources is thus reported like a stale one.
      bool vouched = source != f.sources.end() && fresh(*source) && !any_issue_in(f.refresh, source->domain);
      if (!vouched)
        issues.add("dependencies_complete", "dependency_source_not_fresh", id,
                   "Required dependency/edge authority is missing, stale or failed its refresh");
    }
    // Must be taken before the decision issues are added to the same list, or an unresolved
    // decision would also count as a dependency failure.
    a.dependencies_complete = issues.list.size() == before;
    a.decision_context_complete = true;
    for (const UncertainDecision& u : d.uncertain_decisions) {
      issues.add("decision_context_complete", "decision_unresolved", u.meta.external_key,
                 fmt::format("{}", fmt::join(u.reasons, "; ")));
      a.decision_context_complete = false;
    }
    a.evidence_gaps = d.evidence_gaps;
  } else {
    a.evidence_gaps.push_back(
        {"work_context_unavailable", f.work_item_key, "Evidence selection requires an existing work item"});
  }
  // Checked outside the dependency branch, so a stale decisions source is reported even without a
  // dependency result. It can lower the flag set above but does not raise it.
  bool decision_authority_stale = any_issue_in(f.refresh, "decisions") ||
                                  std::ranges::any_of(f.sources, [](const values::SourceRecord& s) {
                                    return s.domain == "decisions" && !fresh(s);
                                  });
  if (decision_authority_stale) {
    issues.add("decision_context_complete", "decision_source_not_fresh", project_key,
               "Decision authority must be refreshed before absence/relevance can be concluded");
    a.decision_context_complete = false;
  }

  // Ordering.
  std::ranges::sort(a.unresolved_required_dependencies);
  // unique drops only neighbouring duplicates, so the sort has to come first: {"b", "a", "b"}
  // becomes {"a", "b", "b"} and then {"a", "b"}.
  a.unresolved_required_dependencies.erase(std::ranges::unique(a.unresolved_required_dependencies).begin(),
                                           a.unresolved_required_dependencies.end());
  // Gaps are ordered by code, reference and reason, and duplicates are kept. The stable sort
  // preserves the incoming order of gaps equal in those three.
  std::ranges::stable_sort(a.evidence_gaps, [](const EvidenceGap& x, const EvidenceGap& y) {
    return std::tie(x.code, x.reference, x.reason) < std::tie(y.code, y.reference, y.reason);
  });
  // Uses the defaulted comparison of the issue, which goes by field, code, reference and reason.
  // Two entries merge only if the four texts are equal.
  std::ranges::sort(issues.list);
  issues.list.erase(std::ranges::unique(issues.list).begin(), issues.list.end());
  a.issues = std::move(issues.list);
  for (const values::SourceRecord& s : f.sources)
    a.source_versions.push_back({s.id, s.revision, s.fingerprint, s.freshness, s.locator});
  std::ranges::sort(a.source_versions, {}, &budget::SourceVersion::id);

  // Verdict.
  a.complete = a.source_fresh && a.work_item_found && a.work_state_complete && a.acceptance_complete &&
               a.rules_complete && a.dependencies_complete && a.decision_context_complete;
  // Evidence gaps and the list of unresolved dependencies take no part in the verdict; they are
  // reported beside it.
  a.status = a.complete ? kCompleteStatus : kIncompleteStatus;
  a.source_refresh_performed = f.refresh != nullptr;
  // The second form can appear only with an incomplete verdict, since source_fresh needs a refresh
  // report.
  a.freshness_basis = f.refresh ? "source_refresh_at_project_revision" : "last_recorded_projection_only";
  a.project_id = f.project.id;
  a.project_revision = f.project.project_revision;
  a.work_item_key = f.work_item_key;
  a.branch_id = f.branch_id;
  a.assessment_scope = kAssessmentScope;
  return a;
}

core::Result<core::Json> serialize_completeness(const CompletenessAssessment& assessment) {
  // The branch context is serialized here for its error alone: a failure ends the call before the
  // record is written, and the value is not used.
  if (assessment.branch_context) KIV_TRY(branch::serialize_branch_context(*assessment.branch_context));
  return core::codec::to_json(assessment);
}

}  // namespace kiv::context::assessment

namespace kiv::core::codec {
using context::assessment::CompletenessAssessment;
using context::assessment::CompletenessIssue;

KIV_RECORD_LAYOUT(CompletenessIssue, .fields = {field<&R::field>(), field<&R::code>(), field<&R::reference>(),
                                                field<&R::reason>()});

// The fields stand in the order of the struct's declaration. Only branch_context is marked to be
// omitted when absent; the other optional fields, branch_id and goal_context_complete, carry no
// such mark.
KIV_RECORD_LAYOUT(CompletenessAssessment, .fields = {field<&R::project_id, AsUlid>(),
                                                     field<&R::project_revision>(),
                                                     field<&R::work_item_key>(),
                                                     field<&R::branch_id, AsUlid>(),
                                                     field<&R::branch_context>().omit_when_absent(),
                                                     field<&R::source_refresh_performed>(),
                                                     field<&R::freshness_basis>(),
                                                     field<&R::source_fresh>(),
                                                     field<&R::work_item_found>(),
                                                     field<&R::work_state_complete>(),
                                                     field<&R::acceptance_complete>(),
                                                     field<&R::rules_complete>(),
                                                     field<&R::dependencies_complete>(),
                                                     field<&R::decision_context_complete>(),
                                                     field<&R::goal_context_complete>(),
                                                     field<&R::unresolved_required_dependencies>(),
                                                     field<&R::evidence_gaps>(),
                                                     field<&R::source_versions>(),
                                                     field<&R::issues>(),
                                                     field<&R::complete>(),
                                                     field<&R::status>(),
                                                     field<&R::assessment_scope>()});

}  // namespace kiv::core::codec
