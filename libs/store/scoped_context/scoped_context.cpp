#include "store/scoped_context/scoped_context.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/json/value.hpp"
#include "core/ulid.hpp"
#include "store/scope_membership/membership.hpp"
#include "store/scoped_read/visibility.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::store::scoped_context {

namespace {

core::Error workstream_error(core::WorkstreamErrorKind kind) {
  return core::Error::from_workstream(core::WorkstreamError::of(kind));
}

sqlite::Connection& connection(ScopedRead& read) {
  return read.store.connection;
}
}  // namespace

core::Result<std::string> find_visible_object(ScopedRead& read, std::string_view table,
                                              const std::string& key) {
  // Only the fixed plural kinds name a table; anything else is outside every scope.
  static constexpr std::string_view kKinds[] = {
      "goals",   "plans",    "rules",  "work_items", "decisions", "evidence",   "edges",
      "sources", "sessions", "events", "artifacts",  "branches",  "checkpoints"};
  if (std::find(std::begin(kKinds), std::end(kKinds), table) == std::end(kKinds))
    return core::fail(workstream_error(core::WorkstreamErrorKind::AccessDenied));
  const std::string sql = fmt::format(
      "SELECT e.id FROM {0} e WHERE e.project_id=?1 AND (e.id=?2 OR e.external_key=?2) AND {1} LIMIT 2",
      table, scoped_read::visibility_clause(table, "e.id"));
  KIV_TRY_ASSIGN(sqlite::Statement rows, connection(read).query(sql, read.project_id, key));
  std::vector<std::string> ids;
  for (;;) {
    KIV_TRY_ASSIGN(bool row, rows.step());
    if (!row) break;
    KIV_TRY_ASSIGN(std::string id, rows.get<std::string>(0));
    ids.push_back(std::move(id));
  }
  if (ids.empty()) return core::fail(workstream_error(core::WorkstreamErrorKind::AccessDenied));
  if (ids.size() > 1) return core::fail(core::Error::invalid_input("ambiguous visible object reference"));
  return std::move(ids.front());
}

core::Result<projection::ProjectedWorkItem> resolve_visible_work(ScopedRead& read, const std::string& key) {
  KIV_TRY_ASSIGN(std::string id, find_visible_object(read, "work_items", key));
  KIV_TRY_ASSIGN(std::vector<projection::ProjectedWorkItem> rows,
                 projection::query_projected_work_items(connection(read), read.project_id,
                                                        {.reference = id, .by_id = true, .scoped = false}));
  // The query also matches rows whose external key is this id text; only the row with the id counts.
  for (projection::ProjectedWorkItem& row : rows) {
    if (row.record.meta.id == id) return std::move(row);
  }
  return core::fail(core::Error::not_found("active work item " + id));
}

core::Result<std::vector<projection::ProjectedWorkItem>> list_visible_work_items(ScopedRead& read) {
  return projection::query_projected_work_items(connection(read), read.project_id, {.scoped = true});
}

core::Result<std::vector<projection::ProjectedRow<core::Goal>>> list_visible_goals(ScopedRead& read) {
  return projection::query_projected_goals(connection(read), read.project_id, {.scoped = true});
}

core::Result<bool> session_binding_agrees(ScopedRead& read, const sessions::SessionRecord& session) {
  KIV_TRY_ASSIGN(core::workstream::SessionWorkstream binding,
                 scope_membership::load_session_workstreams(connection(read), read.project_id, session.id));
  if (binding.work_item_id != session.work_item_id) return false;
  if (!session.work_item_id) return true;
  KIV_TRY_ASSIGN(scoped_read::WorkOwnershipCheck owner,
                 scoped_read::workstream_ownership_check(read.store, read.project_id, *session.work_item_id));
  return binding.workstream_id == owner.workstream_id && binding.ownership_revision == owner.revision;
}

core::Result<sessions::SessionRecord> resolve_visible_session(ScopedRead& read,
                                                              const std::string& session_id) {
  KIV_TRY(scoped_read::is_visible(connection(read), "sessions", session_id));
  KIV_TRY_ASSIGN(sessions::SessionRecord session,
                 sessions::get_session(connection(read), read.project_id, session_id));
  KIV_TRY_ASSIGN(bool agrees, session_binding_agrees(read, session));
  if (!agrees) return core::fail(workstream_error(core::WorkstreamErrorKind::BindingMismatch));
  return session;
}

core::Result<sessions::CheckpointRecord> resolve_visible_checkpoint(
    ScopedRead& read, const std::string& checkpoint_id, const std::string& work_key,
    const std::optional<std::string>& branch_id) {
  KIV_TRY(scoped_read::is_visible(connection(read), "checkpoints", checkpoint_id));
  KIV_TRY_ASSIGN(sessions::CheckpointRecord checkpoint,
                 sessions::get_checkpoint(connection(read), read.project_id, checkpoint_id));
  KIV_TRY_ASSIGN(sessions::SessionRecord session, resolve_visible_session(read, checkpoint.session_id));
  KIV_TRY_ASSIGN(projection::ProjectedWorkItem work, resolve_visible_work(read, work_key));
  if (session.work_item_id != work.record.meta.id || session.branch_id != branch_id)
    return core::fail(workstream_error(core::WorkstreamErrorKind::BindingMismatch));
  return checkpoint;
}

core::Result<scoped_read::WorkOwnershipCheck> resolve_owned_work(ScopedRead& read,
                                                                 const std::string& work_key) {
  KIV_TRY_ASSIGN(projection::ProjectedWorkItem work, resolve_visible_work(read, work_key));
  return scoped_read::workstream_ownership_check(read.store, read.project_id, work.record.meta.id);
}

core::Result<ScopedDependencies> resolve_work_dependencies(ScopedRead& read, const std::string& work_key,
                                                           bool required_only) {
  KIV_TRY_ASSIGN(projection::ProjectedWorkItem work, resolve_visible_work(read, work_key));
  KIV_TRY_ASSIGN(bool scoped, catalog_is_not_legacy(read));
  ScopedDependencies result;
  KIV_TRY_ASSIGN(result.graph,
                 work::load_dependency_graph(connection(read), read.project_id, work.record.meta.external_key,
                                             required_only, read.project_revision, scoped));
  if (!scoped) return result;
  // The keys the visible graph reaches: its root and every visible node.
  core::Json reached = core::Json::array({result.graph.root_key});
  for (const projection::ProjectedWorkItem& node : result.graph.nodes)
    reached.push_back(node.record.meta.external_key);
  static const std::string kHidden =
      "SELECT e.id,e.from_key FROM edges e JOIN sources s ON s.id=e.source_id AND s.project_id=e.project_id "
      "WHERE e.project_id=?1 AND e.active=1 AND s.active=1 AND e.from_kind='work_item' AND "
      "e.to_kind='work_item' AND e.relation='depends_on' AND (?3=0 OR e.required=1) AND e.from_key IN "
      "(SELECT value FROM json_each(?2)) AND NOT EXISTS(SELECT 1 FROM work_items w JOIN sources ws ON "
      "ws.id=w.source_id AND ws.project_id=w.project_id WHERE w.project_id=e.project_id AND "
      "w.external_key=e.to_key AND w.active=1 AND ws.active=1 AND " +
      scoped_read::visibility_clause("work_items", "w.id") + ") ORDER BY e.from_key,e.id";
  KIV_TRY_ASSIGN(sqlite::Statement rows, connection(read).query(kHidden, read.project_id,
                                                                core::json::compact(reached), required_only));
  for (;;) {
    KIV_TRY_ASSIGN(bool row, rows.step());
    if (!row) break;
    HiddenDependency hidden;
    KIV_TRY_ASSIGN(hidden.edge_id, rows.get<std::string>(0));
    KIV_TRY_ASSIGN(hidden.from_key, rows.get<std::string>(1));
    result.hidden.push_back(std::move(hidden));
  }
  return result;
}

core::Result<std::optional<records::Source>> catalog_source(ScopedRead& read) {
  KIV_TRY_ASSIGN(std::optional<std::string> source_id,
                 connection(read).query_value<std::optional<std::string>>(
                     "SELECT source_id FROM workstream_catalogs WHERE project_id=?1", read.project_id));
  if (!source_id) return std::optional<records::Source>{};
  if (!core::ulid::is_valid(*source_id))
    return core::fail(core::Error::storage("invalid authority source identity"));
  KIV_TRY_ASSIGN(records::Source source,
                 sources::find_active_source(read.store, read.project_id, *source_id));
  return std::optional<records::Source>(std::move(source));
}

core::Result<bool> catalog_is_not_legacy(ScopedRead& read) {
  return connection(read).query_value<bool>(
      "SELECT mode!='legacy' FROM workstream_catalogs WHERE project_id=?1", read.project_id);
}

}  // namespace kiv::store::scoped_context
