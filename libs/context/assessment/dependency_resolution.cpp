/*
 * Builds a DependencyResolution in steps: the start fills in the work item and its dependency
 * graph, then decisions and evidence are merged, and the finish turns the gathered sources into a
 * sorted list of versions and issues. The steps share collected_sources, to which each adds the
 * sources it met and which the finish empties. The unscoped functions are called one by one and
 * end by comparing project revisions, while resolve_dependencies runs the whole sequence itself
 * and ends with the review check. The last part defines how the records are written as JSON.
 */
#include "context/assessment/dependency_resolution.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "context/branch/branch_context.hpp"
#include "context/values/value_forms.hpp"
#include "core/codec/record_layout.hpp"
#include "core/text.hpp"
#include "source/decisions/decision_documents.hpp"

namespace kiv::context::assessment {
namespace {

// Freshness comes from the source the item was read from, while the other fields come from the
// item itself.
DependencyView dependency_view(const reads::SourcedWorkItem& work) {
  const core::WorkItem& item = work.item;
  return DependencyView{item.meta,        item.title,   item.status,          item.raw_status,
                        item.next_action, item.blocker, work.source.freshness};
}

// A later row for the same id replaces the earlier one; most rows repeat one source, so an equal row is not
// copied.
void collect(DependencyResolution& resolution, const values::SourceRecord& source) {
  // try_emplace leaves an existing row untouched, so the next line has to replace it when the new
  // row differs.
  auto [it, inserted] = resolution.collected_sources.try_emplace(source.id, source);
  if (!inserted && !(it->second == source)) it->second = source;
}

}  // namespace

DependencyResolution start_dependency_resolution(const std::string& project_id,
                                                 const reads::SourcedWorkItem& work,
                                                 const std::optional<std::string>& branch_id,
                                                 const DependencyGraph& graph,
                                                 std::vector<values::UnavailableDependency> unavailable) {
  DependencyResolution r;
  r.project_id = project_id;
  // The revision of the work item read becomes the resolution's own; finish_unscoped_resolution
  // later compares the project against it.
  r.project_revision = work.project_revision;
  r.work_item_id = work.item.meta.id;
  r.work_item_key = work.item.meta.external_key;
  r.branch_id = branch_id;
  // The work item's own source is collected too, so it shows up among the source revisions even
  // when there are no dependencies.
  collect(r, work.source);
  // Each item lands in exactly one of the two lists. A Completed item whose source is Stale goes
  // to the unresolved ones, just like a Ready item with a fresh source.
  for (const reads::SourcedWorkItem& item : graph.items) {
    collect(r, item.source);
    // A completed item counts only when its source vouches for it now.
    bool resolved = item.item.status == core::WorkStatus::Completed &&
                    item.source.freshness == core::SourceFreshness::Fresh;
    (resolved ? r.resolved_dependencies : r.unresolved_dependencies).push_back(dependency_view(item));
  }
  for (const RequiredEdge& edge : graph.required_edges) {
    // The source that declared an edge may differ from those of the items it joins, so it is
    // collected separately.
    collect(r, edge.source);
    r.required_edges.push_back(edge.edge);
  }
  r.missing_dependencies = graph.missing;
  r.dependency_cycles = graph.cycles;
  r.unavailable_dependencies = std::move(unavailable);
  return r;
}

std::string empty_statement_reason(std::string_view external_key, std::string_view locator) {
  // True when the locator is the key or ends in "/" followed by the key. With key "D-1.md", the
  // locator "docs/D-1.md" is 11 long against 6, and index 11 - 6 - 1 = 4 holds the slash, so it is
  // named; "docs/XD-1.md" has an X before the key and is not. The size test comes first because it
  // keeps that subtraction from wrapping below zero.
  const bool named =
      locator == external_key || (locator.size() > external_key.size() && locator.ends_with(external_key) &&
                                  locator[locator.size() - external_key.size() - 1] == '/');
  return fmt::format("{}; {} gives none where the statement is read: {}", kEmptyDecisionStatement,
                     named ? std::string_view("the document") : locator, source::decisions::kStatementPlaces);
}

void merge_decision_applicability(DependencyResolution& resolution,
                                  const std::vector<DecisionEntry>& entries) {
  // Both lists are rebuilt from the entries, so merging again replaces the decisions and does not
  // add to them. Sources collected by an earlier merge stay.
  resolution.accepted_decisions.clear();
  resolution.uncertain_decisions.clear();
  for (const DecisionEntry& entry : entries) {
    // Done before the decision is sorted, so the source of an uncertain decision counts in the
    // revisions and issues as well.
    collect(resolution, entry.source);
    const core::Decision& d = entry.decision;
    // Reasons given by the store win over an empty statement: a decision with both is listed with
    // the store's reasons alone.
    if (!entry.reasons.empty()) {
      resolution.uncertain_decisions.push_back({d.meta, entry.reasons});
    } else if (core::text::is_blank(d.decision)) {
      resolution.uncertain_decisions.push_back(
          {d.meta, {empty_statement_reason(d.meta.external_key, entry.source.locator)}});
    } else {
      resolution.accepted_decisions.push_back(
          DecisionView{d.meta, d.title, d.status, d.raw_status, d.decision, d.affected_keys, d.paths});
    }
  }
}

core::Status assess_evidence(DependencyResolution& resolution, const std::vector<EvidenceEntry>& entries,
                             const std::optional<std::string>& requested_source_sha) {
  // A failure returns here, before the resolution is touched. Keep the changes to it below this
  // line.
  KIV_TRY_ASSIGN(EvidenceAssessment assessed,
                 assess_evidence_entries(resolution.work_item_key, resolution.branch_id, entries));
  for (auto& [id, source] : assessed.sources)
    resolution.collected_sources.insert_or_assign(id, std::move(source));
  // Evidence and gaps are replaced, not appended, so a repeated assessment leaves only the latest
  // result. The requested sha is recorded with the evidence that was judged against it.
  resolution.evidence = std::move(assessed.evidence);
  resolution.evidence_gaps = std::move(assessed.gaps);
  resolution.requested_source_sha = requested_source_sha;
  return {};
}

// Call it once, after the last step that collects sources. It empties the map, so a second call
// would clear the two lists and have nothing to refill them from.
void finish_dependency_resolution(DependencyResolution& resolution) {
  std::vector<values::SourceRecord> sources;
  sources.reserve(resolution.collected_sources.size());
  // Moves the records out and leaves emptied values under their ids, which is why the map is
  // cleared right after.
  for (auto& [id, source] : resolution.collected_sources) sources.push_back(std::move(source));
  resolution.collected_sources.clear();
  // The map is ordered by id; the output is ordered by domain, then locator. The id settles ties,
  // so the order does not depend on how the sources were met.
  std::sort(sources.begin(), sources.end(), [](const values::SourceRecord& a, const values::SourceRecord& b) {
    return std::tie(a.domain, a.locator, a.id) < std::tie(b.domain, b.locator, b.id);
  });
  resolution.source_revisions.clear();
  resolution.source_issues.clear();
  for (const values::SourceRecord& s : sources) {
    resolution.source_revisions.push_back({s.id, s.revision, s.fingerprint, s.freshness, s.locator});
    // Every source gets a revision entry above, but only one that is not Fresh adds an issue.
    if (s.freshness != core::SourceFreshness::Fresh)
      resolution.source_issues.push_back(
          fmt::format("source {} is {}", s.id, values::debug_name(s.freshness)));
  }
}

core::Result<DependencyResolution> start_unscoped_resolution(reads::ContextReads& store,
                                                             DependencyReads& reads,
                                                             const std::string& project_id,
                                                             const std::string& work_selector,
                                                             const std::optional<std::string>& branch_id) {
  KIV_TRY_ASSIGN(reads::ProjectRecord project, store.find_project_by_id(project_id));
  // Only success matters here: the resolved context is not kept, but a branch that cannot be
  // resolved ends the call before the work item is read.
  KIV_TRY(branch::resolve_branch_context(store, project, branch_id));
  KIV_TRY_ASSIGN(reads::SourcedWorkItem work, store.find_work_item_by_key(project_id, work_selector));
  KIV_TRY_ASSIGN(DependencyGraph graph, reads.load_graph(project_id, work_selector));
  // This road has no list of unavailable dependencies, so it passes an empty one and the key is
  // left out of the JSON.
  return start_dependency_resolution(project_id, work, branch_id, graph, {});
}

core::Status decision_context_for_work(DependencyResolution& resolution, DependencyReads& reads,
                                       const std::optional<std::vector<std::string>>& paths) {
  // Takes the project and work key from the resolution, so start_unscoped_resolution must have
  // filled it first.
  KIV_TRY_ASSIGN(std::vector<DecisionEntry> entries,
                 reads.decision_applicability(resolution.project_id, resolution.work_item_key, paths));
  merge_decision_applicability(resolution, entries);
  return {};
}

core::Status assess_work_evidence(DependencyResolution& resolution, DependencyReads& reads,
                                  const std::optional<std::string>& requested_source_sha) {
  // The branch chosen at the start is reused here, so evidence is read for the same branch as the
  // rest of the resolution.
  KIV_TRY_ASSIGN(std::vector<EvidenceEntry> entries,
                 reads.evidence_currency(resolution.project_id, resolution.work_item_key,
                                         requested_source_sha, resolution.branch_id));
  return assess_evidence(resolution, entries, requested_source_sha);
}

core::Result<DependencyResolution> finish_unscoped_resolution(reads::ContextReads& store,
                                                              DependencyResolution resolution) {
  // Reads the project again, because the earlier steps were separate reads and the project may
  // have moved between them. Started at revision 8 and now at 9, the call fails with 8 expected
  // and 9 actual; equal revisions let the finish run.
  KIV_TRY_ASSIGN(reads::ProjectRecord project, store.find_project_by_id(resolution.project_id));
  if (project.project_revision != resolution.project_revision)
    return core::fail(core::Error::revision_conflict(resolution.project_revision, project.project_revision));
  finish_dependency_resolution(resolution);
  return resolution;
}

core::Result<DependencyResolution> resolve_dependencies(
    ScopedDependencyReads& scoped, const std::string& work_selector,
    const std::optional<std::string>& branch_id, const std::optional<std::string>& requested_source_sha,
    const std::optional<std::vector<std::string>>& paths) {
  KIV_TRY_ASSIGN(reads::SourcedWorkItem work, scoped.resolve_visible_work(work_selector));
  // The later reads use the key of the item that was found, not the selector passed in. The
  // reference stays valid because `work` lives to the end of the function.
  const std::string& key = work.item.meta.external_key;
  KIV_TRY_ASSIGN(ScopedDependencyReads::ScopedGraph graph, scoped.resolve_work_dependencies(key));
  // The graph is only read, while the unavailable list is moved out of it and must not be used
  // afterwards.
  DependencyResolution r = start_dependency_resolution(scoped.project_id(), work, branch_id, graph.graph,
                                                       std::move(graph.unavailable));
  KIV_TRY_ASSIGN(std::vector<DecisionEntry> decisions, scoped.work_decision_status(key, paths));
  merge_decision_applicability(r, decisions);
  KIV_TRY_ASSIGN(std::vector<EvidenceEntry> evidence,
                 scoped.work_evidence_status(key, requested_source_sha, branch_id));
  KIV_TRY(assess_evidence(r, evidence, requested_source_sha));
  // Has to come before the check: the source revisions and issues are filled here, and the check
  // looks at the serialised resolution, which would otherwise lack them.
  finish_dependency_resolution(r);
  KIV_TRY(verify_resolution_reviewed(scoped, r));
  return r;
}

core::Status verify_resolution_reviewed(ScopedDependencyReads& scoped,
                                        const DependencyResolution& resolution) {
  // Whatever error the check returns, the caller gets ContextIncomplete with the one fixed text.
  if (!scoped.verify_reviewed_output(serialize_dependency_resolution(resolution)))
    return core::fail(core::Error::context_incomplete(std::string(kUnreviewedContent)));
  return {};
}

core::Json serialize_dependency_resolution(const DependencyResolution& resolution) {
  core::Json out = core::codec::to_json(resolution);
  // Only this list is dropped when empty; the other empty lists are not removed here.
  if (resolution.unavailable_dependencies.empty()) out.erase("unavailable_dependencies");
  return out;
}

}  // namespace kiv::context::assessment

namespace kiv::core::codec {
using context::assessment::DecisionView;
using context::assessment::DependencyResolution;
using context::assessment::DependencyView;
using context::assessment::UncertainDecision;

KIV_RECORD_LAYOUT(DependencyView, .fields = {field<&R::meta>(), field<&R::title>(), field<&R::status>(),
                                             field<&R::raw_status>(), field<&R::next_action>(),
                                             field<&R::blocker>(), field<&R::freshness>()});

// `statement` holds the text that core::Decision calls `decision`, as merge_decision_applicability
// fills it.
KIV_RECORD_LAYOUT(DecisionView, .fields = {field<&R::meta>(), field<&R::title>(), field<&R::status>(),
                                           field<&R::raw_status>(), field<&R::statement>(),
                                           field<&R::affected_keys>(), field<&R::paths>()});

KIV_RECORD_LAYOUT(UncertainDecision, .fields = {field<&R::meta>(), field<&R::reasons>()});

// collected_sources is not listed, so the working map stays out of the value that is reviewed and
// written. The ids go through AsUlid, while the work item key is written as plain text. A new
// member that should appear in the JSON needs an entry here.
KIV_RECORD_LAYOUT(DependencyResolution,
                  .fields = {field<&R::project_id, AsUlid>(), field<&R::project_revision>(),
                             field<&R::work_item_id, AsUlid>(), field<&R::work_item_key>(),
                             field<&R::branch_id, AsUlid>(), field<&R::requested_source_sha>(),
                             field<&R::unresolved_dependencies>(), field<&R::resolved_dependencies>(),
                             field<&R::required_edges>(), field<&R::missing_dependencies>(),
                             field<&R::unavailable_dependencies>(), field<&R::dependency_cycles>(),
                             field<&R::accepted_decisions>(), field<&R::uncertain_decisions>(),
                             field<&R::evidence>(), field<&R::evidence_gaps>(), field<&R::source_revisions>(),
                             field<&R::source_issues>()});

}  // namespace kiv::core::codec
