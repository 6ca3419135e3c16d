// Reads of the projected edges between work items and goals, the occupancy
// guard before planning or archive changes, and the rule which readiness
// blockers stand in the way of a work action. Reads only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/ledger.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sqlite/row.hpp"
#include "store/work/work_blocker.hpp"

namespace kiv::store::work {

// An edge's own columns: its id, keys, whether it is required, and its revision.
struct WorkEdgeHead {
  std::string id;
  std::string from_key;
  std::string to_key;
  bool required = false;
  uint64_t revision = 0;
  bool operator==(const WorkEdgeHead&) const = default;
};

// id, from_key, to_key, required, revision of an `edges` row, for a reader
// that decodes the edges' source references itself (many edges of one ledger
// carry the same one).
const sqlite::RowLayout<WorkEdgeHead>& work_edge_head_row();

// The edges a dependency graph counts, as one condition on `edges e` of the
// project ?1: active depends_on edges from a work item to a work item, only
// the required ones when `required_only` (an SQL expression: a parameter, or
// 1) is not 0. Each reader adds the test of the edge's source (active, of the
// project): a join, or the batch's check against the sources it read.
std::string dependency_edge_rule(std::string_view required_only);

// An edge with its source reference.
struct WorkEdge : WorkEdgeHead {
  core::SourceRef source_ref;
  bool operator==(const WorkEdge&) const = default;
};

// The head's columns, then source_ref_json, of an `edges` row.
const sqlite::RowLayout<WorkEdge>& work_edge_row();

// Active goal-support edges (work_item -supports-> goal) of active sources,
// ordered by from_key, to_key, id.
core::Result<std::vector<WorkEdge>> list_goal_support_edges(opening::StoreHandle& store,
                                                            const std::string& project_id);

// Active dependency edges (work_item -depends_on-> work_item) of active sources, same order.
core::Result<std::vector<WorkEdge>> list_dependency_edges(opening::StoreHandle& store,
                                                          const std::string& project_id);

// The same two listings restricted to the edges leaving the work item keyed
// `from_key`: a search of one key rather than a walk of the project's edges.
core::Result<std::vector<WorkEdge>> list_goal_support_edges_from(opening::StoreHandle& store,
                                                                 const std::string& project_id,
                                                                 const std::string& from_key);
core::Result<std::vector<WorkEdge>> list_dependency_edges_from(opening::StoreHandle& store,
                                                               const std::string& project_id,
                                                               const std::string& from_key);

// ClaimConflict while an active, unreleased, unexpired claim holds the work item.
core::Status ensure_work_unoccupied(opening::StoreHandle& store, const std::string& project_id,
                                    const std::string& work_item_id);

// Whether one blocker of the work item keyed `work_item_key` stands in the way of a work action.
bool is_gating_blocker(const WorkBlocker& blocker, const std::string& work_item_key, bool allow_own_blocker);

}  // namespace kiv::store::work
