/*
 * Counts in one aggregate query the active edges of active sources that match all five ends
 * exactly, and how many of them come from a source that is not fresh.
 */
#include "store/evidence/edge_association.hpp"

namespace kiv::store::evidence {

core::Result<EdgeAssociation> edge_association(sqlite::Connection& connection, const std::string& project_id,
                                               const EdgeEnds& ends) {
  // A sum over no rows is NULL, so coalesce makes it 0. Three matching edges, one of them stale,
  // give the row 3, 1.
  KIV_TRY_ASSIGN(
      sqlite::Statement row,
      connection.query("SELECT count(*), coalesce(sum(s.freshness<>'fresh'),0) FROM edges g "
                       "JOIN sources s ON s.id=g.source_id AND s.project_id=g.project_id "
                       "WHERE g.project_id=?1 AND g.active=1 AND s.active=1 AND g.from_kind=?2 "
                       "AND g.from_key=?3 AND g.relation=?4 AND g.to_kind=?5 AND g.to_key=?6",
                       project_id, ends.from_kind, ends.from_key, ends.relation, ends.to_kind, ends.to_key));
  KIV_TRY_ASSIGN(bool has_row, row.step());
  if (!has_row) return EdgeAssociation{};
  KIV_TRY_ASSIGN(int64_t count, row.get<int64_t>(0));
  KIV_TRY_ASSIGN(int64_t stale, row.get<int64_t>(1));
  return EdgeAssociation{.exists = count > 0, .stale = stale > 0};
}

}  // namespace kiv::store::evidence
