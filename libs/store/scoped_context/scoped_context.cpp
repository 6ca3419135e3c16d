/*
 * Answers questions about a project's work, sessions, checkpoints, executions, evidence and
 * dependencies within the limits of one ScopedRead. Most paths turn a work key into a visible
 * item, check the branch, query the store by the item's id or external key, and then check or
 * filter what came back. Sessions must also agree with their recorded workstream membership. The
 * calls share the read's connection, project and revision, and rely on the temporary table of
 * moves being present on that connection. For a legacy catalog the extra filtering of evidence,
 * dependencies and deltas is left out.
 */
#include "store/scoped_context/scoped_context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "core/json/value.hpp"
#include "core/ulid.hpp"
#include "store/branch/branches.hpp"
#include "store/checkpoint/checkpoint_lookups.hpp"
#include "store/evidence/evidence_store.hpp"
#include "store/executions/managed_executions.hpp"
#include "store/resume/session_lineage.hpp"
#include "store/scope_membership/membership.hpp"
#include "store/scoped_read/visibility.hpp"
#include "store/sessions/session_lookups.hpp"
#include "store/sessions/session_recovery.hpp"
#include "store/sources/source_record.hpp"
#include "store/work/work_edges.hpp"

namespace kiv::store::scoped_context {

namespace {

sqlite::Connection& connection(ScopedRead& read) {
  return read.store.connection;
}

core::Status require_visible_branch(ScopedRead& read, const std::optional<std::string>& branch_id) {
  // No branch is a valid answer and passes without a query; callers then treat it as "without a
  // branch" where they compare it.
  if (!branch_id) return {};
  return scoped_read::is_visible(connection(read), "branches", *branch_id);
}

// The revision of the work item's latest move between workstreams; 0 when it never moved.
core::Result<uint64_t> latest_move_revision(ScopedRead& read, const std::string& work_item_id) {
  // max() over no rows gives NULL, which coalesce turns into 0. Temporary tables belong to a
  // single connection, so the query works only on the one where the table was created.
  return connection(read).query_value<uint64_t>(
      "SELECT coalesce(max(at_revision),0) FROM temp.kiv_read_moves WHERE work_item_id=?1", work_item_id);
}

// What a workstream's delta may show: the objects it names, its work items
// (each only from its latest move on) and the edges of their dependencies.
struct WorkDeltaScope {
  // Holds the named references and the dependency edges, which are admitted by identity alone,
  // whatever the revision of their event.
  std::set<std::pair<std::string, std::string>> objects;  // (kind, id)
  // Both maps hold the same revisions, once by external key and once by id, so that an item is
  // still recognised when only one of the two has stayed the same.
  std::map<std::string, uint64_t> moves_by_key;
  std::map<std::string, uint64_t> moves_by_id;

  // Decides on one change of the delta. For an item that last moved at revision 7, a change from
  // revision 6 is left out and one from 7 or later is admitted. An item that never moved has 0, so
  // all its changes pass.
  core::Result<bool> admits(delta::EntityChange& change, uint64_t event_revision) const {
    if (change.kind == "work_items") {
      // A re-projected item keeps its key but may carry another id.
      auto by_id = moves_by_id.find(change.id);
      auto by_key = moves_by_key.find(change.external_key);
      if (by_id == moves_by_id.end() && by_key == moves_by_key.end()) return false;
      // The id takes precedence over the key. Reading by_key is valid here because the return
      // above has already excluded the case where both lookups failed.
      const uint64_t moved = by_id != moves_by_id.end() ? by_id->second : by_key->second;
      return event_revision >= moved;
    }
    return objects.contains({change.kind, change.id});
  }
};
}  // namespace

core::Result<std::optional<std::string>> resolve_visible_branch(ScopedRead& read,
                                                                const std::string& selector) {
  core::Result<std::optional<std::string>> branch =
      branch::resolve_branch(read.store, read.project_id, selector);
  // An unknown selector is answered with AccessDenied, so the caller is not told that no such
  // branch exists. This must stand before the general error return, which would pass NotFound on
  // unchanged.
  if (!branch && branch.error().kind == core::ErrorKind::NotFound)
    return core::fail(core::Error::from_workstream(core::WorkstreamErrorKind::AccessDenied));
  if (!branch) return branch;
  // A selector may resolve to no branch at all, and that empty result passes this check.
  KIV_TRY(require_visible_branch(read, *branch));
  return branch;
}

core::Result<projection::ProjectedWorkItem> resolve_visible_work(ScopedRead& read, const std::string& key) {
  // Visibility is settled here, on the way from key to id, which is why the query below can run
  // with scoped = false.
  KIV_TRY_ASSIGN(std::string id, find_visible_object(read, "work_items", key));
  KIV_TRY_ASSIGN(std::vector<projection::ProjectedWorkItem> rows,
                 projection::query_projected_work_items(connection(read), read.project_id,
                                                        {.reference = id, .by_id = true, .scoped = false}));
  // The query also matches rows whose external key is this id text; only the row with the id counts.
  for (projection::ProjectedWorkItem& row : rows) {
    if (row.record.meta.id == id) return std::move(row);
  }
  // Reached when the object was visible but the projection has no row with its id.
  return core::fail(core::Error::not_found("active work item " + id));
}

core::Result<std::vector<projection::ProjectedWorkItem>> list_visible_work_items(ScopedRead& read) {
  return projection::query_projected_work_items(connection(read), read.project_id, {.scoped = true});
}

core::Result<std::vector<projection::ProjectedWorkItem>> list_visible_current_work_items(ScopedRead& read) {
  return projection::query_projected_work_items(connection(read), read.project_id,
                                                {.scoped = true, .current_work = true});
}

core::Result<std::vector<projection::ProjectedRow<core::Goal>>> list_visible_goals(ScopedRead& read) {
  return projection::query_projected_goals(connection(read), read.project_id, {.scoped = true});
}

// Tells disagreement apart from failure: a mismatch is a plain false, while a missing membership
// row or a failed query is an error. resolve_visible_session turns the false into a
// BindingMismatch, and list_work_executions merely skips the entry.
core::Result<bool> session_binding_agrees(ScopedRead& read, const sessions::SessionRecord& session) {
  KIV_TRY_ASSIGN(core::workstream::SessionWorkstream binding,
                 scope_membership::load_session_workstreams(connection(read), read.project_id, session.id));
  if (binding.work_item_id != session.work_item_id) return false;
  // A session without work has no owner to compare with, so it agrees as soon as its record has no
  // work item either.
  if (!session.work_item_id) return true;
  KIV_TRY_ASSIGN(scoped_read::WorkOwnershipCheck owner,
                 scoped_read::workstream_ownership_check(read.store, read.project_id, *session.work_item_id));
  // Comparing the revision too catches work that went to another workstream and came back: the
  // workstream matches again, but the revision does not.
  return binding.workstream_id == owner.workstream_id && binding.ownership_revision == owner.revision;
}

core::Result<sessions::SessionRecord> resolve_visible_session(ScopedRead& read,
                                                              const std::string& session_id) {
  // Visibility is checked before the session is loaded, so nothing of a session outside the read's
  // scope is fetched.
  KIV_TRY(scoped_read::is_visible(connection(read), "sessions", session_id));
  KIV_TRY_ASSIGN(sessions::SessionRecord session,
                 sessions::get_session(connection(read), read.project_id, session_id));
  KIV_TRY_ASSIGN(bool agrees, session_binding_agrees(read, session));
  if (!agrees) return core::fail(core::Error::from_workstream(core::WorkstreamErrorKind::BindingMismatch));
  return session;
}

core::Result<std::optional<sessions::CheckpointRecord>> session_with_visible_checkpoint(
    ScopedRead& read, const std::string& session_id) {
  KIV_TRY(scoped_read::is_visible(connection(read), "sessions", session_id));
  KIV_TRY_ASSIGN(std::optional<sessions::CheckpointRecord> checkpoint,
                 resume::session_with_recovery_checkpoint(read.store, read.project_id, session_id));
  // The checkpoint may have been saved by a session other than the one asked about, so seeing the
  // session does not settle whether the checkpoint may be seen.
  if (checkpoint) KIV_TRY(scoped_read::is_visible(connection(read), "checkpoints", checkpoint->id));
  return checkpoint;
}

core::Result<std::optional<sessions::CheckpointRecord>> session_with_consistent_checkpoint(
    ScopedRead& read, const std::string& session_id) {
  // This adds the membership check that session_with_visible_checkpoint does not make; that one
  // looks at visibility alone.
  KIV_TRY_ASSIGN(sessions::SessionRecord session, resolve_visible_session(read, session_id));
  KIV_TRY_ASSIGN(std::optional<sessions::CheckpointRecord> checkpoint,
                 session_with_visible_checkpoint(read, session_id));
  // Having no checkpoint is a normal result and not an error, and there is then no saver to
  // compare.
  if (!checkpoint) return checkpoint;
  KIV_TRY_ASSIGN(sessions::SessionRecord saver, resolve_visible_session(read, checkpoint->session_id));
  // The saving session must have the same work item and branch as the requesting one. Two absent
  // branches are equal, but a saver on a branch does not match a session without one.
  if (saver.work_item_id != session.work_item_id || saver.branch_id != session.branch_id)
    return core::fail(core::Error::from_workstream(core::WorkstreamErrorKind::BindingMismatch));
  return checkpoint;
}

core::Result<uint64_t> resolve_session_recovery(ScopedRead& read, const std::string& session_id) {
  // The session itself is not needed; the call is made for its visibility and membership checks,
  // which must pass before the anchor is looked up.
  KIV_TRY(resolve_visible_session(read, session_id));
  return sessions::session_recovery_anchor(read.store, read.project_id, session_id);
}

core::Result<sessions::SessionRecord> find_visible_active_session(
    ScopedRead& read, const std::optional<std::string>& work_item_id,
    const std::optional<std::string>& agent_id, const std::optional<std::string>& branch_id) {
  // The filters that name stored objects are checked before the search, so an invisible work item
  // or branch ends in an error and not in an empty search.
  if (work_item_id) KIV_TRY(scoped_read::is_visible(connection(read), "work_items", *work_item_id));
  KIV_TRY(require_visible_branch(read, branch_id));
  return sessions::find_active_session(connection(read), read.project_id,
                                       {.session_id = std::nullopt,
                                        .work_item_id = work_item_id,
                                        .agent_id = agent_id,
                                        .branch_id = branch_id},
                                       true);
}

core::Result<sessions::CheckpointRecord> resolve_visible_checkpoint(
    ScopedRead& read, const std::string& checkpoint_id, const std::string& work_key,
    const std::optional<std::string>& branch_id) {
  KIV_TRY(scoped_read::is_visible(connection(read), "checkpoints", checkpoint_id));
  KIV_TRY_ASSIGN(sessions::CheckpointRecord checkpoint,
                 sessions::get_checkpoint(connection(read), read.project_id, checkpoint_id));
  KIV_TRY_ASSIGN(sessions::SessionRecord session, resolve_visible_session(read, checkpoint.session_id));
  KIV_TRY_ASSIGN(projection::ProjectedWorkItem work, resolve_visible_work(read, work_key));
  // The checkpoint has to belong to exactly this work and branch. An absent branch_id does not
  // mean any branch: it matches only a session that has none.
  if (session.work_item_id != work.record.meta.id || session.branch_id != branch_id)
    return core::fail(core::Error::from_workstream(core::WorkstreamErrorKind::BindingMismatch));
  return checkpoint;
}

core::Result<std::optional<sessions::CheckpointRecord>> resolve_work_checkpoint(
    ScopedRead& read, const std::string& work_key, const std::optional<std::string>& branch_id) {
  KIV_TRY_ASSIGN(projection::ProjectedWorkItem work, resolve_visible_work(read, work_key));
  KIV_TRY(require_visible_branch(read, branch_id));
  KIV_TRY_ASSIGN(
      std::optional<sessions::CheckpointRecord> latest,
      checkpoint::latest_workstream_checkpoint(read.store, read.project_id, work.record.meta.id, branch_id));
  // The newest checkpoint goes through the full check and its error is passed on. There is no
  // fallback to an older checkpoint, so a caller never gets an outdated one without noticing.
  if (latest) KIV_TRY(resolve_visible_checkpoint(read, latest->id, work_key, branch_id));
  return latest;
}

core::Result<std::vector<executions::Execution>> list_work_executions(
    ScopedRead& read, const std::string& work_key, const std::optional<std::string>& branch_id) {
  KIV_TRY_ASSIGN(projection::ProjectedWorkItem work, resolve_visible_work(read, work_key));
  KIV_TRY(require_visible_branch(read, branch_id));
  // Built once and reused for later calls, so nothing that differs between reads may be put into
  // the text; such values are bound as parameters. `IS ?3` is needed for calls without a branch,
  // because `= NULL` would match no event.
  static const std::string kRegistered =
      "SELECT json_extract(e.payload_json,'$.execution.id') FROM events e WHERE e.project_id=?1 AND "
      "e.work_item_id=?2 AND e.branch_id IS ?3 AND e.event_type='execution.registered' AND " +
      scoped_read::visibility_clause("events", "e.id") + " ORDER BY e.project_revision";
  std::vector<std::string> ids;
  {
    // The ids are collected first, and the enclosing block ends the statement before the loop
    // below runs further queries on the same connection.
    KIV_TRY_ASSIGN(sqlite::Statement rows,
                   connection(read).query(kRegistered, read.project_id, work.record.meta.id, branch_id));
    for (;;) {
      KIV_TRY_ASSIGN(bool row, rows.step());
      if (!row) break;
      KIV_TRY_ASSIGN(std::string id, rows.get<std::string>(0));
      // The id was extracted from an event's JSON payload and not from a typed column, so its form
      // is checked before it is used for a lookup.
      if (!core::ulid::is_valid(id)) return core::fail(core::Error::storage("invalid execution identity"));
      ids.push_back(std::move(id));
    }
  }
  std::vector<executions::Execution> result;
  for (const std::string& id : ids) {
    KIV_TRY_ASSIGN(executions::Execution execution,
                   executions::load_execution(connection(read), read.project_id, id));
    // An invisible session fails the whole call, whereas a session whose membership no longer
    // agrees only drops its execution from the list.
    KIV_TRY(scoped_read::is_visible(connection(read), "sessions", execution.session_id));
    KIV_TRY_ASSIGN(sessions::SessionRecord session,
                   sessions::get_session(connection(read), read.project_id, execution.session_id));
    KIV_TRY_ASSIGN(bool agrees, session_binding_agrees(read, session));
    if (agrees) result.push_back(std::move(execution));
  }
  return result;
}

core::Result<std::vector<evidence::DecisionApplicability>> work_decision_status(
    ScopedRead& read, const std::string& work_key, const std::optional<std::vector<std::string>>& paths) {
  KIV_TRY_ASSIGN(projection::ProjectedWorkItem work, resolve_visible_work(read, work_key));
  // The check resolves the item again by its external key.
  return evidence::check_decision_applicability(connection(read), read.project_id,
                                                work.record.meta.external_key, paths, true);
}

core::Result<std::vector<evidence::EvidenceCurrencyAssessment>> work_evidence_status(
    ScopedRead& read, const std::string& work_key, const std::optional<std::string>& source_revision,
    const std::optional<std::string>& branch_id) {
  KIV_TRY_ASSIGN(projection::ProjectedWorkItem work, resolve_visible_work(read, work_key));
  KIV_TRY(require_visible_branch(read, branch_id));
  KIV_TRY_ASSIGN(
      std::vector<evidence::EvidenceCurrencyAssessment> entries,
      evidence::check_evidence_currency(connection(read), read.project_id, work.record.meta.external_key,
                                        source_revision, branch_id, true));
  KIV_TRY_ASSIGN(bool scoped, catalog_is_not_legacy(read));
  // With a legacy catalog the entries are returned as they are, without looking at moves.
  if (!scoped) return entries;
  std::vector<evidence::EvidenceCurrencyAssessment> kept;
  for (evidence::EvidenceCurrencyAssessment& entry : entries) {
    // Entries with a source are kept as they stand; only evidence without one has to prove through
    // its event that it was recorded since the item's latest move.
    if (!entry.row.source) {
      // For an item that moved at revision 7, evidence recorded at 5 is dropped because 7 > 5, and
      // evidence recorded at 7 or 9 is kept. Evidence without a matching evidence.recorded event
      // is dropped as well, since the outer EXISTS finds nothing.
      KIV_TRY_ASSIGN(
          bool after_move,
          connection(read).query_value<bool>(
              "SELECT EXISTS(SELECT 1 FROM events e WHERE e.project_id=?1 AND "
              "e.event_type='evidence.recorded' "
              "AND json_extract(e.payload_json,'$.evidence_id')=?2 AND NOT EXISTS(SELECT 1 FROM "
              "temp.kiv_read_moves m WHERE m.work_item_id=?3 AND m.at_revision>e.project_revision))",
              read.project_id, entry.row.evidence.id, work.record.meta.id));
      if (!after_move) continue;
    }
    kept.push_back(std::move(entry));
  }
  return kept;
}

core::Result<scoped_read::WorkOwnershipCheck> resolve_owned_work(ScopedRead& read,
                                                                 const std::string& work_key) {
  // The key is resolved first, so ownership is reported only for an item that this read may see.
  KIV_TRY_ASSIGN(projection::ProjectedWorkItem work, resolve_visible_work(read, work_key));
  return scoped_read::workstream_ownership_check(read.store, read.project_id, work.record.meta.id);
}

// Returns the graph and, unless the catalog is legacy, the edges that lead out of it to something
// the read cannot see. Callers can thus tell that a dependency exists without learning what it
// points to.
core::Result<ScopedDependencies> resolve_work_dependencies(ScopedRead& read, const std::string& work_key,
                                                           bool required_only) {
  KIV_TRY_ASSIGN(projection::ProjectedWorkItem work, resolve_visible_work(read, work_key));
  KIV_TRY_ASSIGN(bool scoped, catalog_is_not_legacy(read));
  ScopedDependencies result;
  KIV_TRY_ASSIGN(result.graph,
                 work::load_dependency_graph(connection(read), read.project_id, work.record.meta.external_key,
                                             required_only, read.project_revision, scoped));
  // For a legacy catalog the list of hidden dependencies stays empty.
  if (!scoped) return result;
  // The keys the visible graph reaches: its root and every visible node.
  core::Json reached = core::Json::array({result.graph.root_key});
  for (const projection::ProjectedWorkItem& node : result.graph.nodes)
    reached.push_back(node.record.meta.external_key);
  // An edge counts as hidden when no active, visible work item from an active source bears its
  // target key. A target that does not exist or is inactive is therefore reported in the same way
  // as one that may not be seen.
  static const std::string kHidden =
      "SELECT e.id,e.from_key FROM edges e JOIN sources s ON s.id=e.source_id AND s.project_id=e.project_id "
      "WHERE " +
      work::dependency_edge_rule("?3") +
      " AND s.active=1 AND e.from_key IN "
      "(SELECT value FROM json_each(?2)) AND NOT EXISTS(SELECT 1 FROM work_items w JOIN sources ws ON "
      "ws.id=w.source_id AND ws.project_id=w.project_id WHERE w.project_id=e.project_id AND "
      "w.external_key=e.to_key AND w.active=1 AND ws.active=1 AND " +
      scoped_read::visibility_clause("work_items", "w.id") + ") ORDER BY e.from_key,e.id";
  KIV_TRY_ASSIGN(sqlite::Statement rows, connection(read).query(kHidden, read.project_id,
                                                                core::json::compact(reached), required_only));
  for (;;) {
    KIV_TRY_ASSIGN(bool row, rows.step());
    if (!row) break;
    // Only the edge and the visible end it starts from are filled in. For an edge from X to an
    // invisible Y, the result names X and the edge id but not Y.
    HiddenDependency hidden;
    KIV_TRY_ASSIGN(hidden.edge_id, rows.get<std::string>(0));
    KIV_TRY_ASSIGN(hidden.from_key, rows.get<std::string>(1));
    result.hidden.push_back(std::move(hidden));
  }
  return result;
}

core::Result<delta::ProjectDelta> work_delta_since(ScopedRead& read, const std::string& work_key,
                                                   const std::optional<std::string>& branch_id,
                                                   const WorkDeltaOptions& options,
                                                   const std::vector<ObjectReference>& references) {
  KIV_TRY_ASSIGN(projection::ProjectedWorkItem work, resolve_visible_work(read, work_key));
  KIV_TRY(require_visible_branch(read, branch_id));
  KIV_TRY_ASSIGN(bool scoped, catalog_is_not_legacy(read));
  const delta::DeltaRequest request{.expected_revision = read.project_revision,
                                    .work_item_id = work.record.meta.id,
                                    .branch_id = branch_id,
                                    .baseline_revision = options.baseline_revision,
                                    .events_limit = options.events_limit,
                                    .entities_per_source_limit = options.entities_per_source_limit};
  // A legacy catalog gets the delta without a scope, and `references` plays no part in it.
  if (!scoped) return delta::delta_since_revision(connection(read), read.project_id, request, std::nullopt);

  // Shared ownership lets the callback below keep the scope alive through its own copy of the
  // pointer, however often the callback is copied.
  auto scope = std::make_shared<WorkDeltaScope>();
  for (const ObjectReference& reference : references) {
    // A single invisible reference fails the whole delta; it is not left out silently.
    KIV_TRY(scoped_read::is_visible(connection(read), reference.kind, reference.id));
    scope->objects.emplace(reference.kind, reference.id);
  }
  // Only required dependencies widen the scope, so changes to items reached through optional ones
  // alone are not admitted.
  KIV_TRY_ASSIGN(ScopedDependencies dependencies, resolve_work_dependencies(read, work_key, true));
  // The pointers refer to `work` and to the nodes inside `dependencies`, so neither may be moved
  // or altered until the loop is done.
  std::vector<const core::WorkItem*> items{&work.record};
  for (const projection::ProjectedWorkItem& node : dependencies.graph.nodes) items.push_back(&node.record);
  for (const core::WorkItem* item : items) {
    // The latest move is looked up for each item separately, because a dependency may have changed
    // workstream at another time than the work itself.
    KIV_TRY_ASSIGN(uint64_t moved, latest_move_revision(read, item->meta.id));
    scope->objects.emplace("work_items", item->meta.id);
    scope->moves_by_key[item->meta.external_key] = moved;
    scope->moves_by_id[item->meta.id] = moved;
  }
  // These are the edges of the visible graph; the ones listed in dependencies.hidden are not
  // added.
  for (const auto& edge : dependencies.graph.edges) scope->objects.emplace("edges", edge.edge.id);
  delta::DeltaScope admits{
      [scope](delta::EntityChange& change, uint64_t revision) { return scope->admits(change, revision); }};
  return delta::delta_since_revision(connection(read), read.project_id, request, admits);
}

core::Result<std::optional<records::Source>> catalog_source(ScopedRead& read) {
  KIV_TRY_ASSIGN(std::optional<std::string> source_id,
                 connection(read).query_value<std::optional<std::string>>(
                     "SELECT source_id FROM workstream_catalogs WHERE project_id=?1", read.project_id));
  // A NULL source_id means the catalog has no source, which is a normal empty result.
  if (!source_id) return std::optional<records::Source>{};
  // A malformed id is reported as a storage error before the lookup, so it cannot be mistaken for
  // a source that was not found.
  if (!core::ulid::is_valid(*source_id))
    return core::fail(core::Error::storage("invalid authority source identity"));
  KIV_TRY_ASSIGN(records::Source source,
                 sources::find_active_source(read.store, read.project_id, *source_id));
  return std::optional<records::Source>(std::move(source));
}

// The switch for the stricter reads: when it is false, work_evidence_status,
// resolve_work_dependencies and work_delta_since return early without their extra filtering. The
// mode is read from the database on each call and not kept in the ScopedRead.
core::Result<bool> catalog_is_not_legacy(ScopedRead& read) {
  return connection(read).query_value<bool>(
      "SELECT mode!='legacy' FROM workstream_catalogs WHERE project_id=?1", read.project_id);
}

}  // namespace kiv::store::scoped_context
