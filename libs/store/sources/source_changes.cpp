/*
 * Compares a source's projected rows at two moments and writes the outcome into an event payload.
 * A collection maps table and row id to key and revision, read from the active rows in the
 * database. Two collections, one taken before the rows are changed and one after, are diffed into
 * a sorted change list, which is then stored with the source's state on both sides. The diff works
 * on collections alone, so a caller may pass an empty one to stand for rows that are all gone.
 */
#include "store/sources/source_changes.hpp"

#include <algorithm>
#include <tuple>

#include "core/codec/record.hpp"

namespace kiv::store::sources {
namespace {

std::string_view action_name(ChangeAction action) {
  switch (action) {
    case ChangeAction::Added:
      return "added";
    case ChangeAction::Removed:
      return "removed";
    case ChangeAction::Updated:
      return "updated";
  }
  return "updated";
}

// An absent revision becomes JSON null, so a serialized change has both revision members whatever
// its action is.
core::Json optional_revision(const std::optional<uint64_t>& revision) {
  return revision ? core::Json(*revision) : core::Json(nullptr);
}

// Statement texts per table, so that table names stay program constants.
std::string_view active_rows_statement(std::string_view table) {
  if (table == "goals")
    return "SELECT id,external_key,revision FROM goals WHERE project_id=?1 AND source_id=?2 AND active=1";
  if (table == "plans")
    return "SELECT id,external_key,revision FROM plans WHERE project_id=?1 AND source_id=?2 AND active=1";
  if (table == "rules")
    return "SELECT id,external_key,revision FROM rules WHERE project_id=?1 AND source_id=?2 AND active=1";
  if (table == "work_items")
    return "SELECT id,external_key,revision FROM work_items WHERE project_id=?1 AND source_id=?2 AND "
           "active=1";
  if (table == "decisions")
    return "SELECT id,external_key,revision FROM decisions WHERE project_id=?1 AND source_id=?2 AND active=1";
  if (table == "evidence")
    return "SELECT id,external_key,revision FROM evidence WHERE project_id=?1 AND source_id=?2 AND active=1";
  // Any name not matched above gets the edges statement, so a new projected table needs its own
  // branch. An edge is keyed by its five identity columns, joined into one JSON text so that
  // column 1 reads as a string for every table.
  return "SELECT id,json_array(from_kind,from_key,relation,to_kind,to_key),revision FROM edges "
         "WHERE project_id=?1 AND source_id=?2 AND active=1";
}

}  // namespace

core::Json serialize_projection_change(const ProjectionChange& change) {
  core::Json out = core::Json::object();
  out["kind"] = change.kind;
  out["id"] = change.id;
  out["external_key"] = change.external_key;
  out["action"] = action_name(change.action);
  out["before_revision"] = optional_revision(change.before_revision);
  out["after_revision"] = optional_revision(change.after_revision);
  return out;
}

core::Result<ProjectionCollection> collect_projection_changes(sqlite::Connection& connection,
                                                              const Source& source) {
  ProjectionCollection collection;
  for (std::string_view table : kProjectedTables) {
    KIV_TRY_ASSIGN(sqlite::Statement rows,
                   connection.query(active_rows_statement(table), source.project_id, source.id));
    while (true) {
      KIV_TRY_ASSIGN(bool more, rows.step());
      if (!more) break;
      KIV_TRY_ASSIGN(std::string id, rows.get_ulid(0));
      KIV_TRY_ASSIGN(std::string key, rows.get<std::string>(1));
      KIV_TRY_ASSIGN(uint64_t revision, rows.get<uint64_t>(2));
      // The table name is part of the key because the same map holds the rows of all the tables.
      collection.emplace(std::pair{std::string(table), std::move(id)},
                         ProjectedRowState{std::move(key), revision});
    }
  }
  return collection;
}

std::vector<ProjectionChange> diff_projection_changes(const ProjectionCollection& before,
                                                      const ProjectionCollection& after) {
  std::vector<ProjectionChange> changes;
  // Only the revision decides whether a row counts as updated: one at 3 before and 4 after gives
  // Updated with 3 and 4, while one at 3 on both sides gives nothing. The key reported is the one
  // from `before`.
  for (const auto& [identity, state] : before) {
    auto found = after.find(identity);
    if (found == after.end()) {
      changes.push_back({identity.first, identity.second, state.external_key, ChangeAction::Removed,
                         state.revision, std::nullopt});
    } else if (found->second.revision != state.revision) {
      changes.push_back({identity.first, identity.second, state.external_key, ChangeAction::Updated,
                         state.revision, found->second.revision});
    }
  }
  for (const auto& [identity, state] : after) {
    if (before.contains(identity)) continue;
    changes.push_back({identity.first, identity.second, state.external_key, ChangeAction::Added, std::nullopt,
                       state.revision});
  }
  // The maps iterate by table and id, and additions were appended last, so the list needs sorting
  // to be ordered by key. Kinds sort as text, not in the order of kProjectedTables: "decisions"
  // comes before "goals".
  std::stable_sort(changes.begin(), changes.end(), [](const ProjectionChange& a, const ProjectionChange& b) {
    return std::tie(a.kind, a.external_key, a.id) < std::tie(b.kind, b.external_key, b.id);
  });
  return changes;
}

void fill_source_change(core::event_payload::SourceChanged& payload, const std::optional<SourceState>& before,
                        const SourceState& after, const std::vector<ProjectionChange>& changes) {
  using core::event_payload::JsonObject;
  payload.source_id = after.id;
  payload.change_schema = 1;
  // The caller's payload may already hold values, so `before` is reset and the change list below
  // is cleared rather than added to.
  payload.before.reset();
  if (before) payload.before = core::codec::to_json(*before).get<JsonObject>();
  payload.after = core::codec::to_json(after).get<JsonObject>();
  payload.changes.clear();
  for (const ProjectionChange& change : changes)
    payload.changes.push_back(serialize_projection_change(change).get<JsonObject>());
}

}  // namespace kiv::store::sources
