#include "store/work/work_edges.hpp"

#include <fmt/format.h>

#include "core/codec/record.hpp"
#include "core/time.hpp"
#include "store/events/events.hpp"

namespace kiv::store::work {
namespace {

core::Status require_project(sqlite::Connection& connection, const std::string& project_id) {
  KIV_TRY_ASSIGN(bool exists,
                 connection.query_value<bool>("SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1)", project_id));
  if (!exists) return core::fail(core::Error::not_found(fmt::format("project {}", project_id)));
  return {};
}

core::Result<std::vector<WorkEdge>> read_edges(sqlite::Statement& row) {
  std::vector<WorkEdge> edges;
  for (;;) {
    KIV_TRY_ASSIGN(bool more, row.step());
    if (!more) break;
    WorkEdge edge;
    KIV_TRY_ASSIGN(edge.id, events::get_ulid(row, 0));
    KIV_TRY_ASSIGN(edge.from_key, row.get_text(1));
    KIV_TRY_ASSIGN(edge.to_key, row.get_text(2));
    KIV_TRY_ASSIGN(edge.required, row.get_bool(3));
    KIV_TRY_ASSIGN(edge.revision, row.get_uint64(4));
    KIV_TRY_ASSIGN(core::Json ref_value, row.get_json(5));
    auto ref = core::codec::read<core::SourceRef>(ref_value);
    if (!ref) return core::fail(row.column_error(5, ref.error().display()));
    edge.source_ref = std::move(*ref);
    edges.push_back(std::move(edge));
  }
  return edges;
}

}  // namespace

core::Result<std::vector<WorkEdge>> list_goal_support_edges(opening::StoreHandle& store,
                                                            const std::string& project_id) {
  KIV_TRY(require_project(store.connection, project_id));
  KIV_TRY_ASSIGN(sqlite::Statement row,
                 store.connection.query(
                     "SELECT e.id,e.from_key,e.to_key,e.required,e.revision,e.source_ref_json FROM edges e "
                     "JOIN sources s ON e.source_id=s.id AND e.project_id=s.project_id "
                     "WHERE e.project_id=?1 AND e.active=1 AND s.active=1 AND e.from_kind='work_item' "
                     "AND e.to_kind='goal' AND e.relation='supports' ORDER BY e.from_key,e.to_key,e.id",
                     project_id));
  return read_edges(row);
}

core::Result<std::vector<WorkEdge>> list_dependency_edges(opening::StoreHandle& store,
                                                          const std::string& project_id) {
  KIV_TRY(require_project(store.connection, project_id));
  KIV_TRY_ASSIGN(
      sqlite::Statement row,
      store.connection.query(
          "SELECT e.id,e.from_key,e.to_key,e.required,e.revision,e.source_ref_json FROM edges e "
          "JOIN sources s ON e.source_id=s.id AND e.project_id=s.project_id "
          "WHERE e.project_id=?1 AND e.active=1 AND s.active=1 AND e.from_kind='work_item' "
          "AND e.to_kind='work_item' AND e.relation='depends_on' ORDER BY e.from_key,e.to_key,e.id",
          project_id));
  return read_edges(row);
}

core::Status ensure_work_unoccupied(opening::StoreHandle& store, const std::string& project_id,
                                    const std::string& work_item_id) {
  KIV_TRY(require_project(store.connection, project_id));
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  KIV_TRY_ASSIGN(bool held, store.connection.query_value<bool>(
                                "SELECT EXISTS(SELECT 1 FROM claims WHERE project_id=?1 AND work_item_id=?2 AND "
                                "status='active' AND released_at IS NULL AND (expires_at IS NULL OR expires_at>?3))",
                                project_id, work_item_id, now));
  if (held) {
    return core::fail(core::Error::claim_conflict(
        "release the active execution before changing its planning contract or archive state"));
  }
  return {};
}

bool is_gating_blocker(const WorkBlocker& blocker, const std::string& work_item_key, bool allow_own_blocker) {
  if (blocker.code == "active_claim" || blocker.code == "status_not_selectable") return false;
  if (allow_own_blocker && blocker.code == "active_blocker" && blocker.work_item_key == work_item_key) return false;
  return true;
}

}  // namespace kiv::store::work
