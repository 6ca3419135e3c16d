/*
 * Compiles the context of one work item: it gathers facts from a single copy of the store, turns
 * them into ordered chunks, fits these into a token budget and checks the outcome before returning
 * it. The public entry points differ in how the snapshot is obtained and in whether a branch is
 * named; they all end in the last compile_work_context overload, which opens the start state and
 * selects the work. For selected work, compile_selected_work runs gather_compile_facts,
 * build_compile_chunks and the budget selection in that order, with CompileGathered carrying the
 * facts and a completeness assessment that still collects issues while chunks are made. A set
 * start.boundary confines the reads to one workstream and switches many steps to a scoped variant.
 */
#include "context/compile/compile_context.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "context/assessment/completeness.hpp"
#include "context/assessment/dependency_resolution.hpp"
#include "context/assessment/store_dependency_reads.hpp"
#include "context/bootstrap/store_bootstrap_reads.hpp"
#include "context/budget/whole_chunk_budget.hpp"
#include "context/compile/chunk_catalogue.hpp"
#include "context/compile/compile_entries.hpp"
#include "context/compile/goal_context.hpp"
#include "context/compile/ordinary_work.hpp"
#include "context/compile/work_context.hpp"
#include "context/delta/store_delta_reads.hpp"
#include "context/render/hard_subset.hpp"
#include "context/render/rendered_verification.hpp"
#include "context/rules/rule_context.hpp"
#include "source/manifest/manifest.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::context::compile {
namespace {

using delta::ContextStart;
using values::SourceRecord;

// The reads a compile makes beyond the delta's, over the same copy of the store.
struct CompileReads {
  // Held by reference and not owned: the snapshot behind it has to outlive this object.
  store::opening::StoreHandle& copy;
  std::unique_ptr<assessment::DependencyReads> dependency_reads;
  std::unique_ptr<bootstrap::BootstrapReads> more_reads;
  // Both references point into the objects owned by the two pointers above. Members are
  // initialised in the order of their declaration, so the pointers must stay declared before the
  // references, and neither may be null.
  assessment::DependencyReads& dependencies;
  bootstrap::BootstrapReads& more;
  CompileReads(store::opening::StoreHandle& snapshot_store, CompileSideReads side)
      : copy(snapshot_store),
        dependency_reads(std::move(side.dependencies)),
        more_reads(std::move(side.more)),
        dependencies(*dependency_reads),
        more(*more_reads) {}
};

// Builds the reads over the snapshot copy and lets the caller wrap them. With an empty wrap they
// pass through as they are; a wrapper has to hand back both reads, since CompileReads dereferences
// each of them at once.
CompileSideReads store_side_reads(store::opening::StoreHandle& copy, const WrapSideReads& wrap) {
  CompileSideReads side{std::make_unique<assessment::StoreDependencyReads>(copy),
                        std::make_unique<bootstrap::StoreBootstrapReads>(copy)};
  return wrap ? wrap(std::move(side)) : std::move(side);
}

// Everything gathered about the selected work item before the chunks are made.
struct CompileGathered {
  rules::RuleScopeRequest scope;
  rules::RulesReport report;
  // Belongs to the selected item itself, which need not be the item the report's answer was made
  // for; gather_compile_facts compares the ids.
  rules::RuleContext rule_context;
  assessment::DependencyResolution resolution;
  std::vector<ContextGoal> goals;
  std::vector<SourceRecord> narrowed;  // inside a boundary: the sources the context draws on
  delta::WorkDelta delta;
  // Set only inside a boundary, so code that dereferences it must run for scoped contexts only.
  std::optional<bootstrap::ScopedWorkstream> workstream;
  // Not final once gathering ends: making the goal chunks can still add issues, so it must not be
  // rendered before that.
  assessment::CompletenessAssessment completeness;
};

// A workstream's goals with the active source each came from; a goal whose
// source is no longer active is shown as from an unavailable source, so the
// goal state check flags it rather than trusting it.
std::vector<ContextGoal> workstream_goals_with_sources(std::vector<reads::Goal> visible,
                                                       const std::vector<SourceRecord>& sources) {
  std::vector<ContextGoal> goals;
  for (reads::Goal& goal : visible) {
    const core::SourceRef& ref = goal.meta.source_ref;
    // A linear search by source id for each goal; the result keeps the order and the number of the
    // goals, whether or not a source is found.
    auto found = std::find_if(sources.begin(), sources.end(),
                              [&](const SourceRecord& s) { return s.id == ref.source_id; });
    SourceRecord source;
    if (found != sources.end()) {
      source = *found;
    } else {
      source.id = ref.source_id;
      source.locator = ref.locator;
      source.revision = ref.source_revision;
      source.fingerprint = ref.source_fingerprint;
      source.freshness = core::SourceFreshness::Unavailable;
    }
    goals.push_back(ContextGoal{.goal = std::move(goal), .source = std::move(source)});
  }
  return goals;
}

// Copies the goals without their sources for the scoped delta. Copies are needed, as the gathered
// goals are used again for the issues and the chunks.
std::vector<reads::Goal> compile_goal_records(const std::vector<ContextGoal>& goals) {
  std::vector<reads::Goal> out;
  out.reserve(goals.size());
  for (const ContextGoal& g : goals) out.push_back(g.goal);
  return out;
}

// Inside a boundary: the active sources the context draws on, in their order,
// and every rules source.
core::Result<std::vector<SourceRecord>> narrow_compile_sources(const std::vector<SourceRecord>& sources,
                                                               const reads::SourcedWorkItem& work,
                                                               const CompileGathered& g,
                                                               reads::ScopedRead& boundary,
                                                               bootstrap::BootstrapReads& more) {
  // The ids are collected first and the list is filtered afterwards, so a source named by several
  // facts is still kept once.
  std::set<std::string> ids{work.source.id};
  for (const budget::SourceVersion& v : g.report.source_revisions) ids.insert(v.id);
  for (const budget::SourceVersion& v : g.resolution.source_revisions) ids.insert(v.id);
  for (const ContextGoal& goal : g.goals) ids.insert(goal.source.id);
  for (const auto* list : {&g.rule_context.hard, &g.rule_context.soft, &g.rule_context.info})
    for (const values::SourcedRule& rule : *list) ids.insert(rule.source.id);
  for (const values::RuleApplicability& entry : g.rule_context.unknown) ids.insert(entry.rule.source.id);
  // Evidence can come without a source reference, and then adds nothing to the set.
  for (const assessment::EvidenceView& evidence : g.resolution.evidence)
    if (evidence.source_ref) ids.insert(evidence.source_ref->source_id);
  // The catalogue source, if there is one, is kept although no rule, goal or dependency needs to
  // name it.
  KIV_TRY_ASSIGN(std::optional<std::string> catalog, more.catalog_source(boundary));
  if (catalog) ids.insert(*catalog);
  std::vector<SourceRecord> kept;
  // Filtering the given list keeps its order, and an id that is not among the active sources
  // simply drops out. With ids A and C and the sources C, B, D, A, where only B is of the rules
  // domain, the result is C, B, A.
  for (const SourceRecord& source : sources)
    if (ids.contains(source.id) || source.domain == "rules") kept.push_back(source);
  return kept;
}

// Steps from the rule scope to the compile's own issues.
core::Result<CompileGathered> gather_compile_facts(const ContextStart& start, CompileReads& reads,
                                                   const std::vector<SourceRecord>& sources,
                                                   const selection::WorkSelection& selected,
                                                   const request::ContextRequest& request) {
  reads::ContextReads& store = *start.snap.context;
  // Null outside a workstream boundary; each branch on it below chooses between the unscoped and
  // the scoped reads.
  reads::ScopedRead* boundary = start.boundary.get();
  const reads::ProjectRecord& project = start.project;
  const std::optional<std::string>& branch_id = start.branch_id;
  // The caller must have checked that work was selected, because the optional is dereferenced
  // without a test.
  const reads::SourcedWorkItem& work = *selected.work;
  const std::string& work_key = work.item.meta.external_key;

  // The steps build on each other: narrowing needs rules, dependencies and goals, the scoped delta
  // needs the same three, and the assessment needs the rules, the dependencies and the narrowed
  // sources.
  CompileGathered g;
  g.scope = rule_scope_request(request, selected.session);
  // The answer is looked up by work key, while the selection holds a concrete row; the id
  // comparison below settles whether both mean the same item.
  KIV_TRY_ASSIGN(rules::RulesAnswer answer,
                 rules::compile_rules_answer(store, project.id, work_key, branch_id, g.scope));
  g.report = std::move(answer.report);
  // Within one copy an id names one row, so the report's rule context is the selected item's.
  if (answer.work_item_id == work.item.meta.id) {
    g.rule_context = std::move(answer.context);
  } else {
    // The key led to another row than the selected one, so the rule context is worked out afresh
    // for the selected item. The report from the answer is kept in either case.
    KIV_TRY_ASSIGN(g.rule_context, rules::compile_rule_context(store, project, selected.work, g.scope));
  }

  if (!boundary) {
    // Outside a boundary the resolution is built in stages: the dependencies start it, decisions
    // and evidence are then written into the same object, and finishing takes it over by move.
    // Nothing may be added to it in between the move and the reassignment.
    KIV_TRY_ASSIGN(g.resolution, assessment::start_unscoped_resolution(store, reads.dependencies, project.id,
                                                                       work_key, branch_id));
    KIV_TRY(assessment::decision_context_for_work(g.resolution, reads.dependencies, g.scope.paths));
    KIV_TRY(assessment::assess_work_evidence(g.resolution, reads.dependencies, request.source_sha));
    KIV_TRY_ASSIGN(g.resolution, assessment::finish_unscoped_resolution(store, std::move(g.resolution)));
  } else {
    // Inside a boundary one call covers dependencies, decisions and evidence, and it uses the
    // reads that came with the start state, not those in CompileReads.
    KIV_TRY_ASSIGN(g.resolution,
                   assessment::resolve_dependencies(*start.side.dependencies, work_key, branch_id,
                                                    request.source_sha, g.scope.paths));
  }

  if (!boundary) {
    // Unscoped goals are read together with their sources. Scoped ones come from the boundary
    // without a source record, so they are paired with the active sources in a second step.
    KIV_TRY_ASSIGN(g.goals, read_context_goals(reads.copy, project.id, sources, request.goal_keys));
  } else {
    KIV_TRY_ASSIGN(std::vector<reads::Goal> visible,
                   selection::select_workstream_goals(*boundary, request.goal_keys));
    g.goals = workstream_goals_with_sources(std::move(visible), sources);
  }

  if (boundary) {
    // Must follow the rules, the resolution and the goals, since it reads the source ids out of
    // all three. Run earlier, it would drop sources the context depends on.
    KIV_TRY_ASSIGN(g.narrowed, narrow_compile_sources(sources, work, g, *boundary, reads.more));
  }

  delta::DeltaOptions options{request.delta_baseline, std::nullopt, kContextEventLimit,
                              kContextEntityLimitPerSource};
  // Without a selected session the option stays empty, and the delta is then worked out with no
  // session to go by.
  if (selected.session) options.session_id = selected.session->id;
  if (!boundary) {
    KIV_TRY_ASSIGN(g.delta,
                   delta::work_delta(store, *start.snap.delta, project.id, work_key, branch_id, options));
  } else {
    // The scoped delta is limited to the entities the context is made of, so goals, rules and
    // resolved dependencies have to be known before it is read.
    std::vector<selection::ContextEntity> entities = selection::collect_context_entities(
        compile_goal_records(g.goals), g.rule_context, delta::resolved_ids(g.resolution));
    KIV_TRY_ASSIGN(g.delta, delta::scoped_work_delta(store, *start.snap.delta, *start.side.delta, work_key,
                                                     branch_id, options, entities));
  }

  // Inside a boundary the assessment gets the narrowed sources, so the versions it records, which
  // later become the identity's source versions, are drawn from that list and not from all active
  // sources.
  KIV_TRY_ASSIGN(g.completeness, assessment::assess_completeness(
                                     assessment::CompletenessFacts{.project = project,
                                                                   .branch_id = branch_id,
                                                                   .work_item_key = work_key,
                                                                   .sources = boundary ? g.narrowed : sources,
                                                                   .work = &work,
                                                                   .rules = &g.report,
                                                                   .dependencies = &g.resolution,
                                                                   .refresh = &start.snap.refresh}));
  // Set after the assessment because that assignment replaces the whole object; the same holds for
  // the issues added below.
  g.completeness.branch_context = start.branch;

  if (boundary) {
    KIV_TRY_ASSIGN(g.workstream, reads.more.scoped_workstream(*boundary));
    // The gaps in the delta are passed along here as well, so this has to come after the delta was
    // read.
    add_workstream_issues(g.completeness, g.workstream->inactive, g.delta.gaps, work_key);
  }
  // Covers requested goals that were not found and the lack of any goal. The state of the goals
  // that were found is judged later, in add_context_goal_chunks.
  add_goal_issues(g.completeness, g.goals, request.goal_keys, work_key);
  return g;
}

// The sources a work item's context draws on: its own ledger, its goals', its
// rules', its dependencies' and required edges', the decisions that apply to
// it and its evidence. Only these are cited one by one and only their changes
// are required reading; the others are summed up.
std::set<std::string> cited_source_ids(const reads::SourcedWorkItem& work, const CompileGathered& g) {
  // Ids are collected in a set, so a source shared by a goal and a rule, say, counts once and the
  // order of these loops does not matter.
  std::set<std::string> ids{work.source.id};
  for (const ContextGoal& goal : g.goals) ids.insert(goal.source.id);
  for (const budget::SourceVersion& s : g.report.source_revisions) ids.insert(s.id);
  const assessment::DependencyResolution& r = g.resolution;
  // The source recorded on the edge itself is cited, so a required edge counts even if its target
  // shows up in neither dependency list.
  for (const core::Edge& edge : r.required_edges) ids.insert(edge.source_ref.source_id);
  for (const auto* list : {&r.resolved_dependencies, &r.unresolved_dependencies})
    for (const assessment::DependencyView& d : *list) ids.insert(d.meta.source_ref.source_id);
  for (const assessment::DecisionView& d : r.accepted_decisions) ids.insert(d.meta.source_ref.source_id);
  for (const assessment::EvidenceView& e : r.evidence)
    if (e.source_ref) ids.insert(e.source_ref->source_id);
  return ids;
}

// The executions of the work item on the context's branch (the main line: those on no branch).
core::Result<std::vector<store::executions::Execution>> compile_branch_executions(
    const ContextStart& start, CompileReads& reads, const core::WorkItem& item) {
  // The scoped read is given the branch and the work key and does its own selection, so the filter
  // below applies to the unscoped list only.
  if (start.boundary)
    return reads.more.resolve_session_executions(*start.boundary, item.meta.external_key, start.branch_id);
  KIV_TRY_ASSIGN(std::vector<store::executions::Execution> all,
                 reads.more.list_registered_executions(start.project.id, item.meta.id));
  std::vector<store::executions::Execution> out;
  // Two empty optionals compare equal and an empty one never equals a set one. With branch B1
  // selected, executions on B1, on no branch and on B2 leave just the first; with no branch
  // selected, just the second.
  for (auto& execution : all)
    if (execution.branch_id == start.branch_id) out.push_back(std::move(execution));
  return out;
}

// The chunk catalogue, row by row, in its fixed order.
core::Result<ChunkLists> build_compile_chunks(const ContextStart& start, CompileReads& reads,
                                              const std::vector<SourceRecord>& sources,
                                              const selection::WorkSelection& selected,
                                              const request::ContextRequest& request, CompileGathered& g,
                                              const std::set<std::string>& cited) {
  const reads::SourcedWorkItem& work = *selected.work;
  const bool scoped = start.boundary != nullptr;
  ChunkLists lists;
  // An assignment that replaces the whole required list, so it has to be the first row written;
  // anything appended before it would be lost.
  KIV_TRY_ASSIGN(lists.required, render::hard_subset_chunks(g.report));
  if (scoped) add_unresolved_rule_chunks(lists, g.report.unresolved);
  // An empty result is normal and only means that this item has no such chunk.
  KIV_TRY_ASSIGN(std::optional<budget::ContextChunk> ordinary,
                 ordinary_work_chunk(work.source.config, work.item));
  if (ordinary) lists.add_required(std::move(*ordinary));

  // The profile is judged from the configs of all the sources together, not source by source.
  // Inside a boundary only the narrowed sources take part, so a source outside it cannot influence
  // the outcome.
  std::vector<core::Json> configs;
  for (const SourceRecord& source : scoped ? g.narrowed : sources) configs.push_back(source.config);
  if (source::manifest::is_minimal_context_profile(configs)) lists.add_required(context_profile_chunk());

  KIV_TRY_ASSIGN(std::vector<store::executions::Execution> executions,
                 compile_branch_executions(start, reads, work.item));
  KIV_TRY(add_execution_chunks(lists, executions));
  lists.add_required(branch_context_chunk(start.branch));
  std::optional<std::string> session_id;
  if (selected.session) session_id = selected.session->id;
  lists.add_required(
      identity_chunk(request.intent, selection::basis_name(selected.basis), session_id, work.item));
  // Besides adding chunks, this records goals in an incomplete state as issues in g.completeness.
  // That is why g is not const and why the completeness chunk comes at the end.
  add_context_goal_chunks(lists, g.completeness, g.goals);
  add_work_summary_chunk(lists, work.item);
  KIV_TRY(add_dependency_chunks(lists, g.resolution));
  add_optional_rule_chunks(lists, g.rule_context.soft, g.rule_context.info, g.rule_context.unknown);
  KIV_TRY(add_decision_chunks(lists, g.resolution));

  // Declared out here because add_delta_chunks receives a pointer to the record, which has to stay
  // alive until that call returns.
  std::optional<delta::CheckpointRecord> checkpoint;
  if (g.delta.checkpoint_id) {
    const std::string& id = *g.delta.checkpoint_id;
    // Inside a boundary a checkpoint is looked up by work key and branch as well as by id, so one
    // that is not visible to this item is not read by its bare id. Outside, project and id are
    // enough.
    if (scoped) {
      KIV_TRY_ASSIGN(checkpoint, start.side.delta->resolve_visible_checkpoint(id, work.item.meta.external_key,
                                                                              start.branch_id));
    } else {
      KIV_TRY_ASSIGN(checkpoint, start.snap.delta->load_checkpoint(start.project.id, id));
    }
  }
  // The cited set decides how changes are ranked: those of cited sources stay required, the others
  // become optional detail under one summing line. A delta that names a checkpoint while the
  // pointer is null ends in a NotFound error.
  KIV_TRY(add_delta_chunks(lists, {.delta = g.delta,
                                   .checkpoint = checkpoint ? &*checkpoint : nullptr,
                                   .scoped = scoped,
                                   .snapshot_revision = start.project.project_revision,
                                   .cited = &cited}));
  add_evidence_chunks(lists, g.resolution);
  // Last on purpose: issues recorded while the goal chunks were made would be absent from the text
  // if this chunk were written earlier.
  lists.add_required(completeness_chunk(g.completeness));
  return lists;
}

// The workstream identity a scoped context is bound to.
core::Result<budget::WorkstreamBinding> compile_workstream_binding(const ContextStart& start,
                                                                   CompileReads& reads,
                                                                   const CompileGathered& g,
                                                                   const std::string& work_key) {
  // Works only inside a boundary, since both start.boundary and g.workstream are dereferenced
  // without a test. An item without an ownership record is bound with ownership revision 0.
  KIV_TRY_ASSIGN(std::optional<uint64_t> ownership, reads.more.resolve_owned_work(*start.boundary, work_key));
  return budget::WorkstreamBinding{.version = 1,
                                   .workstream_id = g.workstream->workstream_id,
                                   .authority_version = g.workstream->authority_version,
                                   .ownership_revision = ownership.value_or(0),
                                   .reader_binding = g.workstream->reader_binding};
}

// Takes a selection that must contain work through gathering, chunks, budget and checks. The goal
// basis comes in by value because it is used in the request value first and then moved into the
// result.
core::Result<CompiledContext> compile_selected_work(const ContextStart& start, CompileReads& reads,
                                                    const std::vector<SourceRecord>& sources,
                                                    const selection::WorkSelection& selected,
                                                    const request::ContextRequest& request,
                                                    std::string goal_selection_basis) {
  reads::ContextReads& store = *start.snap.context;
  const reads::ProjectRecord& project = start.project;
  const reads::SourcedWorkItem& work = *selected.work;
  const std::string& work_key = work.item.meta.external_key;
  const bool scoped = start.boundary != nullptr;
  // Kept as an own string because it is needed twice: in the request value and, by move, in the
  // returned context.
  std::string basis(selection::basis_name(selected.basis));
  std::optional<std::string> session_id;
  if (selected.session) session_id = selected.session->id;

  KIV_TRY_ASSIGN(CompileGathered g, gather_compile_facts(start, reads, sources, selected, request));
  // Computed once and used twice, for ranking the source changes and for the citations in the
  // identity, so that the two cannot disagree about which sources belong to the work.
  const std::set<std::string> cited = cited_source_ids(work, g);
  KIV_TRY_ASSIGN(ChunkLists lists, build_compile_chunks(start, reads, sources, selected, request, g, cited));

  // Has to wait for the chunks: the omitted references are filled while they are made, and so are
  // the last goal issues in the completeness assessment.
  KIV_TRY_ASSIGN(core::Json request_value,
                 compile_request_value(RequestValueFacts{.request = request,
                                                         .rules = g.report,
                                                         .selection_basis = basis,
                                                         .goal_selection_basis = goal_selection_basis,
                                                         .session_id = session_id,
                                                         .delta = g.delta,
                                                         .completeness = g.completeness,
                                                         .omitted_refs = lists.omitted,
                                                         .scoped_sources = scoped ? &g.narrowed : nullptr}));

  // Everything here is taken from the start state and the selected item, so the identity names the
  // revisions the facts were read at.
  budget::ContextIdentity identity{.project_id = project.id,
                                   .project_key = project.external_key,
                                   .project_revision = project.project_revision,
                                   .work_item_id = work.item.meta.id,
                                   .work_item_key = work_key,
                                   .work_item_revision = work.item.meta.revision,
                                   .branch_id = start.branch_id,
                                   .source_versions = g.completeness.source_versions};
  // The predicate captures cited by reference, which is fine as the set lives until the function
  // returns.
  budget::cite_sources(identity, [&cited](const std::string& id) { return cited.contains(id); });
  budget::BudgetedContext budgeted;
  if (!scoped) {
    // Required and optional chunks are passed separately so that the selection can tell them
    // apart. The lists are not moved, because the verification below reads them again.
    KIV_TRY_ASSIGN(budgeted, budget::select_whole_chunks(identity, request_value, lists.required,
                                                         lists.optional, request.token_budget));
  } else {
    // A scoped context also carries the binding to its workstream, which goes into the selection
    // together with the identity.
    KIV_TRY_ASSIGN(budget::WorkstreamBinding binding, compile_workstream_binding(start, reads, g, work_key));
    KIV_TRY_ASSIGN(budgeted,
                   budget::select_workstream_chunks(identity, binding, request_value, lists.required,
                                                    lists.optional, request.token_budget));
  }
  // The budgeted text is checked against the full lists it was chosen from. If this fails the
  // whole call fails; no partly checked context is returned.
  if (!render::verify_rendered_context(store, budgeted, lists.required, lists.optional))
    return core::fail(unreviewed_content_error());

  // The copy cannot move under us; this holds every read of the call to one revision.
  KIV_TRY_ASSIGN(reads::ProjectRecord again, store.find_project_by_id(project.id));
  // If the compile began at project revision 20 and the record now says 21, the caller gets a
  // conflict naming both numbers instead of a context of mixed age.
  if (again.project_revision != project.project_revision)
    return core::fail(core::Error::revision_conflict(project.project_revision, again.project_revision));

  // From here on the gathered facts are moved out piece by piece, so nothing below may read basis,
  // session_id, g.completeness or lists.omitted again.
  CompiledContext compiled;
  compiled.selection_basis = std::move(basis);
  compiled.goal_selection_basis = std::move(goal_selection_basis);
  compiled.session_id = std::move(session_id);
  compiled.checkpoint_id = g.delta.checkpoint_id;
  compiled.delta_after_revision = g.delta.after_revision;
  compiled.work_context = std::move(budgeted);
  compiled.completeness = std::move(g.completeness);
  compiled.omitted_refs = std::move(lists.omitted);

  // Checked from its text; the value is built only when the text may hold findings.
  KIV_TRY_ASSIGN(std::string checked_text, reviewed_output_text(compiled));
  // The callback can only return a Json, so an error from building the value is parked here and
  // looked at after the call. The null it returns in that case is a mere filler.
  std::optional<core::Error> build_error;
  const core::Status reviewed = store.verify_reviewed_output_text(checked_text, [&]() -> core::Json {
    core::Result<core::Json> value = reviewed_output_value(compiled);
    if (value) return std::move(*value);
    build_error = std::move(value.error());
    return core::Json(nullptr);
  });
  // Tested before the outcome of the check: after a failed build that outcome rests on the null
  // filler, and reporting it first would hide the real cause.
  if (build_error) return core::fail(std::move(*build_error));
  if (!reviewed) return core::fail(unreviewed_content_error());
  return compiled;
}

}  // namespace

// One error for both final checks, the one on the rendered chunks and the one on the output text,
// so a caller cannot tell from it which of them failed.
core::Error unreviewed_content_error() {
  return core::Error::context_incomplete(std::string(assessment::kUnreviewedContent));
}

// The plain entry point, with neither a branch selector nor a reader scope. The request is
// screened before the store is used at all.
core::Result<CompiledContext> compile_context(store::opening::StoreHandle& store,
                                              const std::filesystem::path& project_root,
                                              const request::ContextRequest& request,
                                              const core::records::ProjectionSummary* proven) {
  KIV_TRY(screen_context_request(request));
  return compile_work_context(store, project_root, request, std::nullopt, std::nullopt, proven);
}

core::Result<CompiledContext> compile_branch_context(store::opening::StoreHandle& store,
                                                     const std::filesystem::path& project_root,
                                                     const std::string& branch_selector,
                                                     const request::ContextRequest& request,
                                                     const core::records::ProjectionSummary* proven) {
  // The prepared copy replaces the caller's request from here on; the selector travels beside it,
  // as the common overload needs it to open the right branch.
  KIV_TRY_ASSIGN(request::ContextRequest fork_request, prepare_branch_request(branch_selector, request));
  return compile_work_context(store, project_root, fork_request, branch_selector, std::nullopt, proven);
}

core::Result<CompiledContext> compile_work_context(store::opening::StoreHandle& store,
                                                   const std::filesystem::path& project_root,
                                                   const request::ContextRequest& request,
                                                   const std::optional<std::string>& branch_selector,
                                                   const std::optional<selection::ReaderScope>& reader_scope,
                                                   const core::records::ProjectionSummary* proven) {
  // Turns the live store into a way to open a snapshot and leaves the rest to the common overload.
  // The proven summary goes no further than the opening of that snapshot.
  return compile_work_context(project_root, request, branch_selector, reader_scope,
                              delta::store_delta_snapshot(store, proven));
}

core::Result<CompiledContext> compile_work_context_on_snapshot(
    store::opening::StoreHandle& snapshot, const std::filesystem::path& project_root,
    const request::ContextRequest& request, const std::optional<selection::ReaderScope>& reader_scope,
    const store::scoped_read::ScopedRead* scoped) {
  // For a caller that already holds a snapshot: it is borrowed and not opened anew, so it must
  // stay alive for the whole call. No branch can be named this way.
  return compile_work_context(project_root, request, std::nullopt, reader_scope,
                              delta::held_delta_snapshot(snapshot, scoped));
}

core::Result<CompiledContext> compile_work_context(const std::filesystem::path& project_root,
                                                   const request::ContextRequest& request,
                                                   const std::optional<std::string>& branch_selector,
                                                   const std::optional<selection::ReaderScope>& reader_scope,
                                                   const delta::OpenDeltaSnapshot& open_snapshot,
                                                   const WrapSideReads& wrap_side_reads) {
  // The common end of the entry points checks the request itself, before the path is resolved or a
  // snapshot opened, so a bad request costs no read.
  KIV_TRY(request::check_context_request(request));
  KIV_TRY_ASSIGN(std::string canonical, store::sources::canonical_root(project_root));
  KIV_TRY_ASSIGN(ContextStart start,
                 delta::open_context_start(canonical, branch_selector, request, reader_scope,
                                           delta::SessionBranch::Strict, open_snapshot));
  // The snapshot is either owned by the start state or borrowed from the caller, and the owned one
  // takes precedence. If there is neither, the compile is refused, since its reads could not be
  // held to one state of the store.
  store::opening::StoreHandle* held =
      start.snap.snapshot ? &start.snap.snapshot->snapshot_store : start.snap.held;
  if (!held)
    return core::fail(core::Error::unsupported_op("a work context needs a read snapshot of the store"));
  store::opening::StoreHandle& copy = *held;
  // Declared after start and therefore destroyed before it, which matters because these reads
  // refer to a snapshot that start may own.
  CompileReads reads(copy, store_side_reads(copy, wrap_side_reads));
  reads::ContextReads& store = *start.snap.context;
  const reads::ProjectRecord& project = start.project;

  KIV_TRY_ASSIGN(std::vector<SourceRecord> sources, store.list_active_sources(project.id));
  // Passes a null boundary for an unscoped context. The result may hold a session and still no
  // work, and both cases are handled below.
  KIV_TRY_ASSIGN(selection::WorkSelection selected,
                 selection::select_work(store, project, start.branch_id, request, start.boundary.get()));
  // Explicit keys win over the boundary: a scoped request that names its goals is recorded as
  // based on those keys, not on the workstream's references.
  std::string goal_basis(!request.goal_keys.empty() ? kGoalsFromExplicitKeys
                         : start.boundary           ? kGoalsFromWorkstreamReferences
                                                    : kGoalsFromPrimarySources);
  if (selected.work)
    return compile_selected_work(start, reads, sources, selected, request, std::move(goal_basis));
  // Inside a boundary a context without a task is an error. Outside, compilation goes on and
  // produces a context that says no work was resolved.
  if (start.boundary) return core::fail(core::Error::context_incomplete(std::string(kNoWorkstreamTask)));

  std::optional<std::string> session_id;
  if (selected.session) session_id = selected.session->id;
  // The key asked for is repeated in the result even though it led to no work; if none was given,
  // a fixed text stands in its place.
  return compile_without_work(
      store, NoWorkFacts{.project = project,
                         .branch_id = start.branch_id,
                         .branch = start.branch,
                         .sources = sources,
                         .refresh = start.snap.refresh,
                         .work_key_text = request.work_item_key.value_or(std::string(kUnresolvedWorkKey)),
                         .selection_basis = std::string(selection::basis_name(selected.basis)),
                         .goal_selection_basis = std::move(goal_basis),
                         .session_id = std::move(session_id),
                         .token_budget = request.token_budget});
}

}  // namespace kiv::context::compile
