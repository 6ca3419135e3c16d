/*
 * Builds the SQL that reads work item edges, decodes the rows into WorkEdge values, and answers
 * two questions asked before a work action. The four listings take one path: select_edges composes
 * the statement text, read_edges checks the project, binds the values and decodes through
 * work_edge_row. The occupancy guard makes the same project check, then tests the claims table
 * against the current time. The blocker rule touches no store and works from its arguments alone.
 */
#include "store/work/work_edges.hpp"

#include <fmt/format.h>

#include "core/codec/record.hpp"
#include "core/time.hpp"
#include "store/records/claim_record.hpp"
#include "store/records/row_provenance.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::store::work {

KIV_ROW_LAYOUT(WorkEdgeHead, work_edge_head_row, column<&R::id, AsUlid>(), column<&R::from_key>(),
               column<&R::to_key>(), column<&R::required, AsFlag>(), column<&R::revision>());

// The head's columns come first and source_ref_json last, and composed_edge_columns has to emit
// them in this order. A column added to either layout changes what the select list must supply.
KIV_ROW_LAYOUT(WorkEdge, work_edge_row, nested_base<R, WorkEdgeHead, &work_edge_head_row>(),
               column<&R::source_ref, JsonText>("source_ref_json"));

namespace {

// Tells an unknown project apart from an empty one: without this check a mistyped id would read as
// a project with no edges or no claims.
core::Status require_project(sqlite::Connection& connection, const std::string& project_id) {
  KIV_TRY_ASSIGN(bool exists, connection.query_value<bool>(
                                  "SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1)", project_id));
  if (!exists) return core::fail(core::Error::not_found(fmt::format("project {}", project_id)));
  return {};
}

// An edge's columns as work_edge_row reads them, its provenance composed from its source's row `s`
// where it follows it (store/records/row_provenance.hpp).
std::string composed_edge_columns() {
  // The select list refers to the aliases `e` and `s`, so a statement using it must join edges and
  // sources under those names.
  return work_edge_head_row().select_list("e") + "," KIV_COMPOSED_REF_SQL;
}

// Active edges of active sources from a work item to a `to_kind` by `relation`, in key order;
// with `one_key`, only those leaving the work item keyed ?2.
std::string select_edges(std::string_view to_kind, std::string_view relation, bool one_key = false) {
  // `to_kind` and `relation` are pasted between quotes, so callers pass fixed words, while the
  // project id and key are bound as ?1 and ?2. The optional key test carries its own trailing
  // space because the next piece starts with AND. Ordering by e.id last gives edges with the same
  // two keys a stable order.
  return fmt::format(
      "SELECT {} FROM edges e JOIN sources s ON e.source_id=s.id AND e.project_id=s.project_id "
      "WHERE e.project_id=?1 AND e.active=1 AND s.active=1 AND e.from_kind='work_item' {}"
      "AND e.to_kind='{}' AND e.relation='{}' ORDER BY e.from_key,e.to_key,e.id",
      composed_edge_columns(), one_key ? "AND e.from_key=?2 " : "", to_kind, relation);
}

// The edges `select` reads, of the project (and of the key `from_key` when given).
core::Result<std::vector<WorkEdge>> read_edges(opening::StoreHandle& store, const std::string& project_id,
                                               const std::string& select,
                                               const std::string* from_key = nullptr) {
  KIV_TRY(require_project(store.connection, project_id));
  // `from_key` must be given exactly when `select` was built with `one_key`, since only that text
  // contains ?2.
  KIV_TRY_ASSIGN(sqlite::Statement row, from_key ? store.connection.query(select, project_id, *from_key)
                                                 : store.connection.query(select, project_id));
  return work_edge_row().read_all(row);
}

}  // namespace

std::string dependency_edge_rule(std::string_view required_only) {
  // With "1" the test 1=0 fails, so only edges with required=1 pass; with a parameter bound to 0
  // it holds for every edge. The parentheses keep the OR from bypassing the earlier conditions.
  return fmt::format(
      "e.project_id=?1 AND e.active=1 AND e.from_kind='work_item' AND e.to_kind='work_item' "
      "AND e.relation='depends_on' AND ({}=0 OR e.required=1)",
      required_only);
}

core::Result<std::vector<WorkEdge>> list_goal_support_edges(opening::StoreHandle& store,
                                                            const std::string& project_id) {
  // The text is the same for every project, so it is built on the first call and reused.
  static const std::string kSelect = select_edges("goal", "supports");
  return read_edges(store, project_id, kSelect);
}

core::Result<std::vector<WorkEdge>> list_dependency_edges(opening::StoreHandle& store,
                                                          const std::string& project_id) {
  static const std::string kSelect = select_edges("work_item", "depends_on");
  return read_edges(store, project_id, kSelect);
}

core::Result<std::vector<WorkEdge>> list_goal_support_edges_from(opening::StoreHandle& store,
                                                                 const std::string& project_id,
                                                                 const std::string& from_key) {
  static const std::string kSelect = select_edges("goal", "supports", true);
  return read_edges(store, project_id, kSelect, &from_key);
}

core::Result<std::vector<WorkEdge>> list_dependency_edges_from(opening::StoreHandle& store,
                                                               const std::string& project_id,
                                                               const std::string& from_key) {
  static const std::string kSelect = select_edges("work_item", "depends_on", true);
  return read_edges(store, project_id, kSelect, &from_key);
}

core::Status ensure_work_unoccupied(opening::StoreHandle& store, const std::string& project_id,
                                    const std::string& work_item_id) {
  KIV_TRY(require_project(store.connection, project_id));
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  // The condition receives the placeholder ?3 rather than a time, which lets the text be kept
  // while each call binds a fresh `now`.
  static const std::string kHeld =
      fmt::format("SELECT EXISTS(SELECT 1 FROM claims WHERE project_id=?1 AND work_item_id=?2 AND {})",
                  records::live_claim_condition("?3"));
  KIV_TRY_ASSIGN(bool held, store.connection.query_value<bool>(kHeld, project_id, work_item_id, now));
  if (held) {
    return core::fail(core::Error::claim_conflict(
        "the work item is claimed: release the claim (kiv session end closes its session and releases it) "
        "before changing its planning contract or archive state"));
  }
  return {};
}

// Codes not exempted here gate, so a new blocker kind stands in the way until it is listed. With
// `allow_own_blocker` and key "A", an active_blocker on "A" is let through, but one on "B" still
// gates.
bool is_gating_blocker(const WorkBlocker& blocker, const std::string& work_item_key, bool allow_own_blocker) {
  if (blocker.code == "active_claim" || blocker.code == "status_not_selectable") return false;
  if (allow_own_blocker && blocker.code == "active_blocker" && blocker.work_item_key == work_item_key)
    return false;
  return true;
}

}  // namespace kiv::store::work
