/*
 * Compiles a work delta over one refreshed state of the store. compile_delta and
 * compile_branch_delta screen the request and hand it to run_delta, which lets open_context_start
 * settle the snapshot, project, boundary and branch, then selects the work and builds a plain or a
 * scoped delta. The snapshot comes from a function the caller supplies; store_delta_snapshot makes
 * one that uses a read in place as it is or else takes a copy, and both ways end in
 * read_refreshed. Reads after the refresh go to that one snapshot, and run_delta ends by comparing
 * revisions.
 */
#include "context/delta/run_delta.hpp"

#include "context/delta/store_delta_reads.hpp"
#include "context/rules/rule_context.hpp"
#include "context/selection/work_selection.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "source/project/project_lookup.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::context::delta {
namespace {

// An unset selector returns false, since leaving out the work key or the agent is allowed; only a
// selector that was given and is blank counts.
bool blank_selector(const std::optional<std::string>& selector) {
  return selector && core::text::is_blank(*selector);
}

}  // namespace

namespace {

// The reads of a snapshot over `copy`, the store the refresh left behind.
core::Result<DeltaSnapshot> read_refreshed(DeltaSnapshot out, store::opening::StoreHandle& copy,
                                           const core::records::ProjectionSummary& summary,
                                           const std::filesystem::path& canonical_root,
                                           const ContextReadsFactory& context_reads,
                                           OpenScopedDeltaSide open_scoped) {
  // The project is looked up in the store the refresh left behind, so the revision put in the
  // report belongs to the state that the later reads see.
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 source::project::find_project_by_root(copy, canonical_root));
  out.refresh = assessment::refresh_report(summary, project.project_revision);
  KIV_TRY_ASSIGN(out.context, context_reads(copy));
  out.delta = make_store_delta_reads(copy);
  out.open_scoped = std::move(open_scoped);
  return out;
}

}  // namespace

core::Result<DeltaSnapshot> refresh_delta_snapshot(store::opening::StoreHandle& store,
                                                   const std::filesystem::path& canonical_root,
                                                   const ContextReadsFactory& context_reads,
                                                   OpenScopedDeltaSide open_scoped) {
  KIV_TRY_ASSIGN(source::snapshot::ReadSnapshot snapshot,
                 source::snapshot::refresh_and_snapshot(store, canonical_root));
  DeltaSnapshot out;
  out.snapshot = std::make_unique<source::snapshot::QuerySnapshot>(std::move(snapshot));
  // These references point into the heap object that out.snapshot owns. Moving out into
  // read_refreshed moves the pointer and not the object, so both stay valid during the call;
  // references into a snapshot held by value would not.
  store::opening::StoreHandle& copy = out.snapshot->snapshot_store;
  const core::records::ProjectionSummary& summary = out.snapshot->projection_summary;
  return read_refreshed(std::move(out), copy, summary, canonical_root, context_reads, std::move(open_scoped));
}

core::Result<DeltaSnapshot> refresh_held_delta_snapshot(store::opening::StoreHandle& snapshot,
                                                        const std::filesystem::path& canonical_root,
                                                        const ContextReadsFactory& context_reads,
                                                        OpenScopedDeltaSide open_scoped,
                                                        const core::records::ProjectionSummary* proven) {
  core::records::ProjectionSummary summary;
  // A given proof is copied and the refresh is skipped, but the project revision in the report
  // still comes from a lookup in read_refreshed.
  if (proven) {
    summary = *proven;
  } else {
    KIV_TRY_ASSIGN(summary, source::snapshot::refresh_held_snapshot(snapshot, canonical_root));
  }
  DeltaSnapshot out;
  // Only the borrowed pointer is set and out.snapshot stays null, so destroying the result leaves
  // the caller's read open.
  out.held = &snapshot;
  return read_refreshed(std::move(out), snapshot, summary, canonical_root, context_reads,
                        std::move(open_scoped));
}

core::Result<BranchDelta> compile_delta(const std::filesystem::path& root, const DeltaRequest& request,
                                        const OpenDeltaSnapshot& open_snapshot) {
  // The whole request is screened in its serialized form before the snapshot is opened, so a
  // request that holds a secret fails before any source is refreshed.
  KIV_TRY(core::secrets::reject_secret_value(serialize_handoff_request(request)));
  KIV_TRY_ASSIGN(BranchDelta delta, run_delta(root, std::nullopt, request, open_snapshot));
  return branch_delta_to_value(std::move(delta));
}

OpenDeltaSnapshot store_delta_snapshot(store::opening::StoreHandle& store, ContextReadsFactory context_reads,
                                       OpenScopedDeltaSide open_scoped,
                                       const core::records::ProjectionSummary* proven) {
  // The store is captured by reference and the proof as a plain pointer, so both must outlive the
  // returned function. The factory and the scoped opener are moved in and then only read or
  // copied, so the function can be called more than once.
  return [&store, context_reads = std::move(context_reads), open_scoped = std::move(open_scoped),
          proven](const std::filesystem::path& canonical_root) {
    // A read the caller holds is the snapshot: opening another read would
    // answer from a later state than the one the caller reports.
    if (store::opening::is_read_in_place(store))
      return refresh_held_delta_snapshot(store, canonical_root, context_reads, open_scoped, proven);
    // The proof is not used on this path, because refresh_and_snapshot brings its own summary with
    // the copy.
    return refresh_delta_snapshot(store, canonical_root, context_reads, open_scoped);
  };
}

core::Result<BranchDelta> compile_branch_delta(const std::filesystem::path& root,
                                               const std::string& branch_selector,
                                               const DeltaRequest& request,
                                               const OpenDeltaSnapshot& open_snapshot) {
  // The branch selector is user input too, so it is screened together with the request.
  KIV_TRY(core::secrets::reject_secret_value(handoff_request_to_value(branch_selector, request)));
  using Kind = request::DeltaBaseline::Kind;
  // An explicit checkpoint or revision is refused here because the baseline is overwritten with
  // the branch fork just below; without this test a request for revision 9 would silently get a
  // delta since the fork.
  if (request.baseline.kind == Kind::Checkpoint || request.baseline.kind == Kind::Revision)
    return core::fail(core::Error::invalid_input(std::string(kBranchDeltaBaseline)));
  DeltaRequest fork_request = request;
  fork_request.baseline = request::DeltaBaseline::branch_fork();
  KIV_TRY_ASSIGN(BranchDelta delta, run_delta(root, branch_selector, fork_request, open_snapshot));
  return branch_delta_to_value(std::move(delta));
}

// The steps depend on each other in this order: the snapshot, the project read from it, the
// boundary opened for that project, the scoped side that reads through the boundary, and last the
// branch, which may need any of them. The first failure returns at once, and the partly built
// start releases what it owns.
core::Result<ContextStart> open_context_start(const std::string& canonical_root,
                                              const std::optional<std::string>& branch_selector,
                                              const request::ContextRequest& request,
                                              const std::optional<selection::ReaderScope>& reader_scope,
                                              SessionBranch session_branch,
                                              const OpenDeltaSnapshot& open_snapshot) {
  ContextStart start;
  KIV_TRY_ASSIGN(start.snap, open_snapshot(canonical_root));
  reads::ContextReads& store = *start.snap.context;
  KIV_TRY_ASSIGN(std::string project_id, start.snap.delta->find_project_id_by_root(canonical_root));
  KIV_TRY_ASSIGN(start.project, store.find_project_by_id(project_id));
  KIV_TRY_ASSIGN(start.boundary,
                 selection::open_workstream_boundary(store, start.project, request, reader_scope));
  const assessment::SourceRefreshReport& refresh = start.snap.refresh;
  // Inside a boundary a stale source stops the start, even a single one awaiting projection while
  // source_refresh_ok is true. Outside one the same state goes on, and the report carries it.
  if (start.boundary && (!refresh.source_refresh_ok || refresh.sources_awaiting_projection != 0))
    return core::fail(core::Error::context_incomplete(
        "Source refresh failed; the workstream boundary cannot be proven current"));

  if (start.boundary) {
    // Tested first because calling an empty std::function throws, while this function reports its
    // failures as results.
    if (!start.snap.open_scoped)
      return core::fail(core::Error::unsupported_op("workstream-scoped reads are not available"));
    KIV_TRY_ASSIGN(start.side, start.snap.open_scoped(*start.boundary));
  }
  const std::optional<std::string>& named = branch_selector ? branch_selector : request.branch_id;
  // Outside a boundary only the selector is looked up; the request's branch_id is taken as an id
  // already, and a session in the request has no say in the branch. Inside one, both names go
  // through the scoped side, with the selector winning over branch_id.
  if (!start.boundary) {
    if (branch_selector) {
      KIV_TRY_ASSIGN(start.branch_id, start.snap.delta->resolve_branch(start.project.id, *branch_selector));
    } else {
      start.branch_id = request.branch_id ? request.branch_id : start.project.current_branch_id;
    }
  } else if (named) {
    KIV_TRY_ASSIGN(start.branch_id, start.side.delta->resolve_visible_branch(*named));
  } else if (request.session_id) {
    // Reached when no branch was named. A request without a session, or a lenient one whose
    // session is not visible, leaves branch_id empty; the project's current branch is not used as
    // a fallback inside a boundary.
    if (session_branch == SessionBranch::Strict) {
      KIV_TRY_ASSIGN(reads::SessionRecord session,
                     start.side.delta->resolve_visible_session(*request.session_id));
      start.branch_id = session.branch_id;
    } else {
      KIV_TRY_ASSIGN(std::optional<reads::SessionRecord> session,
                     start.side.delta->find_visible_session(*request.session_id));
      if (session) start.branch_id = session->branch_id;
    }
  }
  KIV_TRY_ASSIGN(start.branch, branch::resolve_branch_context(store, start.project, start.branch_id));
  return start;
}

// Accepted and uncertain decisions stay in separate lists, each in the order the resolution gave
// them.
selection::ResolvedIds resolved_ids(const assessment::DependencyResolution& resolution) {
  selection::ResolvedIds ids;
  for (const auto& d : resolution.accepted_decisions) ids.accepted_decisions.push_back(d.meta.id);
  for (const auto& d : resolution.uncertain_decisions) ids.uncertain_decisions.push_back(d.meta.id);
  for (const auto& e : resolution.evidence) ids.evidence.push_back(e.id);
  return ids;
}

core::Result<BranchDelta> run_delta(const std::filesystem::path& root,
                                    const std::optional<std::string>& branch_selector,
                                    const DeltaRequest& request, const OpenDeltaSnapshot& open_snapshot) {
  // Checked before the snapshot is opened, so a blank selector costs no refresh.
  if (blank_selector(request.work_item_key) || blank_selector(request.agent_id))
    return core::fail(core::Error::invalid_input("work and agent selectors must not be empty"));
  // One canonical path serves both the refresh and the project lookup.
  KIV_TRY_ASSIGN(std::string canonical, store::sources::canonical_root(root));
  // Boundary and work selection take a context request, so the delta's selectors are laid over the
  // defaults. The branch is not among them; it travels separately as branch_selector.
  request::ContextRequest context_request = request::default_context_request();
  context_request.work_item_key = request.work_item_key;
  context_request.agent_id = request.agent_id;
  context_request.session_id = request.session_id;
  KIV_TRY_ASSIGN(ContextStart start, open_context_start(canonical, branch_selector, context_request,
                                                        std::nullopt, SessionBranch::Lenient, open_snapshot));
  // These references and the boundary pointer borrow from start, which must stay in place until
  // the delta is built; only its branch is moved out, in the final return.
  reads::ContextReads& store = *start.snap.context;
  DeltaReads& reads = *start.snap.delta;
  const reads::ProjectRecord& project = start.project;
  reads::ScopedRead* boundary = start.boundary.get();
  const std::optional<std::string>& branch_id = start.branch_id;
  KIV_TRY_ASSIGN(selection::WorkSelection selected,
                 selection::select_work(store, project, branch_id, context_request, boundary));
  if (!selected.work)
    return core::fail(core::Error::context_incomplete(
        "no current work item; use event/source history to inspect retained records"));

  DeltaOptions options{request.baseline, std::nullopt, request.event_limit, request.entity_limit_per_source};
  // The session id comes from the selection, so a session that the request names but the selection
  // did not settle on is not passed to the delta.
  if (selected.session) options.session_id = selected.session->id;
  const std::string& work_key = selected.work->item.meta.external_key;

  WorkDelta delta;
  if (!boundary) {
    KIV_TRY_ASSIGN(delta, work_delta(store, reads, project.id, work_key, branch_id, options));
  } else {
    rules::RuleScopeRequest scope;
    scope.agent_id = request.agent_id;
    // The agent named in the request wins; the selected session's agent only fills the gap.
    if (!scope.agent_id && selected.session) scope.agent_id = selected.session->agent_id;
    KIV_TRY_ASSIGN(rules::RuleContext rule_context,
                   rules::compile_rule_context(store, project, selected.work, scope));
    KIV_TRY_ASSIGN(std::vector<reads::Goal> goals, selection::select_workstream_goals(*boundary, {}));
    KIV_TRY_ASSIGN(assessment::DependencyResolution resolution,
                   assessment::resolve_dependencies(*start.side.dependencies, work_key, branch_id,
                                                    std::nullopt, std::nullopt));
    // The scoped delta takes the entities this context names, from its goals, its rules and the
    // decisions and evidence of its dependencies, so all three must be settled before it is read.
    std::vector<selection::ContextEntity> entities =
        selection::collect_context_entities(goals, rule_context, resolved_ids(resolution));
    KIV_TRY_ASSIGN(
        delta, scoped_work_delta(store, reads, *start.side.delta, work_key, branch_id, options, entities));
  }
  const assessment::SourceRefreshReport& refresh = start.snap.refresh;
  // The delta and the refresh report must describe one state. With the report at revision 5 and
  // the delta at 6, the call fails and the error carries both numbers.
  if (delta.events.project_revision != refresh.project_revision)
    return core::fail(
        core::Error::revision_conflict(refresh.project_revision, delta.events.project_revision));
  // A failed refresh does not stop a plain delta; the flag and the issues go back with it, so the
  // caller can tell that sources may be behind.
  return BranchDelta{std::move(start.branch), refresh.source_refresh_ok, refresh.source_issues,
                     std::move(delta)};
}

}  // namespace kiv::context::delta
