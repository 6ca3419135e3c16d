// The dependency graph reachable from one projected work item: the work items
// it depends on (directly or not), the edges between them with the sources
// that declared them, the dependency keys no active projection holds, and
// the keys that lie on a cycle. Reads only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "store/opening/store_handle.hpp"
#include "store/projection/projected_query.hpp"
#include "store/records/source_record.hpp"
#include "store/sqlite/connection.hpp"
#include "store/sqlite/row.hpp"
#include "store/work/work_edges.hpp"

namespace kiv::store::work {

// A dependency edge with the source that declared it.
struct DependencyEdge {
  records::Source source;
  WorkEdge edge;
};
const sqlite::RowLayout<DependencyEdge>& dependency_edge_row();

struct DependencyGraph {
  std::string root_key;
  std::vector<projection::ProjectedWorkItem> nodes;  // root excluded, by key
  std::vector<DependencyEdge> edges;                 // by from_key, to_key, id
  std::vector<std::string> missing_keys;             // ascending
  std::vector<std::string> cycle_keys;               // ascending
  uint64_t read_revision = 0;                        // the caller's, carried unchanged
  bool required_only = false;
};

// The graph reachable from `root_key` along the project's active depends_on
// edges of active sources (only required ones when `required_only`). With
// `visibility`, only edges visible to the connection's scoped read, and only
// toward visible active work items, count.
core::Result<DependencyGraph> load_dependency_graph(sqlite::Connection& connection,
                                                    const std::string& project_id,
                                                    const std::string& root_key, bool required_only,
                                                    uint64_t read_revision, bool visibility);

// The project's active projected work item with that external key, from an
// active source; NotFound "WorkItem <key>".
core::Result<projection::ProjectedWorkItem> find_work_item_by_key(opening::StoreHandle& store,
                                                                  const std::string& project_id,
                                                                  const std::string& key);

// Whether each key lies on a cycle, given each key's distinct successors: a
// member of a strongly connected component of two or more keys, or one with an
// edge to itself. Tarjan's algorithm with an explicit stack, so a long chain
// cannot exhaust the call stack; its cost is linear in keys and edges.
std::vector<bool> keys_on_cycles(const std::vector<std::vector<uint32_t>>& next);

// The work item's graph (no visibility filter), both read in one read
// transaction; NotFound "WorkItem <key>" when the work item is missing.
core::Result<DependencyGraph> load_graph_in_transaction(opening::StoreHandle& store,
                                                        const std::string& project_id, const std::string& key,
                                                        bool required_only);

}  // namespace kiv::store::work
