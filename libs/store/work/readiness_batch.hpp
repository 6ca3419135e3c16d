// Readiness of many work items at once. The single evaluation walks the
// item's dependency graph with one edge query per key reached, so judging
// every open item that way costs items x edges in queries. Here the project's
// active work items, required dependency edges, active sources and live
// claims are read once, the edge graph's cycles are found once, what each key
// raises as a member of a dependency graph is worked out once, and each item
// then takes the keys it reaches (a walk bounded by the graph it returns).
// The graphs draw their nodes and edges from one shared pool, so a work item
// that many graphs reach is held once, not once per graph. Every result
// equals what collect_work_blockers gives for the same item in the same
// transaction. Reads only, inside the caller's transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/errors.hpp"
#include "store/projection/projected_query.hpp"
#include "store/records/claim_record.hpp"
#include "store/records/source_record.hpp"
#include "store/sqlite/connection.hpp"
#include "store/work/dependency_graph.hpp"
#include "store/work/work_blocker.hpp"
#include "store/work/work_edges.hpp"
#include "store/work/work_readiness.hpp"

namespace kiv::store::work {

// What differs between two readinesses of one item (the batched one and the
// single evaluation's), or none when they are the same.
std::optional<std::string> readiness_difference(const WorkReadiness& batched, const WorkReadiness& single);

// What the evaluations of one transaction share. Every key that names a work
// item or ends a dependency edge has an index; indices follow key byte order.
class ReadinessSnapshot {
 public:
  // `items` are the project's active projected work items (as
  // query_projected_work_items returns them); `now` is the evaluation time.
  static core::Result<ReadinessSnapshot> load(sqlite::Connection& connection, const std::string& project_id,
                                              std::vector<projection::ProjectedWorkItem> items, int64_t now);

  // The readiness of the item with that key, as collect_work_blockers judges
  // it; NotFound "WorkItem <key>" when no active item has it.
  core::Result<WorkReadiness> evaluate(const std::string& key, const std::optional<std::string>& branch_id,
                                       uint64_t read_revision);

  // The readiness of every item that is neither archived, completed nor
  // cancelled, ready and blocked apart, each list ordered by
  // readiness_sort_key (equal keys in item order). It uses the snapshot up:
  // an item that no graph refers to moves into its entry.
  struct OpenReadiness {
    std::vector<WorkReadiness> ready;
    std::vector<WorkReadiness> blocked;
  };
  OpenReadiness evaluate_open(const std::optional<std::string>& branch_id, uint64_t read_revision) &&;

 private:
  static constexpr uint32_t kNoItem = UINT32_MAX;
  struct Range {
    uint32_t begin = 0;
    uint32_t end = 0;
  };

  // Fills a fresh `out` with everything but the item itself, which the caller copies or moves in.
  void judge(uint32_t root, const std::optional<std::string>& branch_id, uint64_t read_revision,
             WorkReadiness& out);
  // The item keyed by the index `key`.
  const projection::ProjectedWorkItem& item_at(uint32_t key) const;
  // Room for `count` positions that stay in place as long as the pools.
  uint32_t* take_positions(size_t count);

  // What every graph draws from: the project's active items, in the order
  // given, the edges as read, and the positions of each graph's nodes and
  // edges in them, in blocks that never move. Only an item some edge points
  // to can be another item's node, so an open item that no edge points to
  // moves into its readiness entry (no graph refers to its place), and any
  // other is copied there.
  struct Pools {
    std::vector<projection::ProjectedWorkItem> items;
    std::vector<DependencyEdge> edges;
    std::vector<std::unique_ptr<uint32_t[]>> positions;
    size_t free_at = 0;     // in the last block
    size_t free_count = 0;  // in the last block
  };
  std::shared_ptr<Pools> pools_;
  std::vector<uint32_t> edge_order_;  // edges by from_key, to_key, id
  std::vector<std::string> keys_;     // ascending
  std::vector<uint32_t> key_of_;      // per item: its key's index
  std::vector<uint32_t> item_of_;     // per key: index into the items, or kNoItem
  std::vector<bool> targeted_;        // per key: some edge points to it
  std::vector<uint32_t> next_start_;  // per key and one more: its run in next_
  std::vector<uint32_t> next_;        // each key's distinct dependency keys, ascending
  std::vector<Range> edges_from_;     // per key: its run in edge_order_
  std::vector<bool> on_cycle_;        // per key
  // Per key: the blockers it raises as a member of any graph that reaches it
  // (its item's or its edges' stale sources, its absence, its cycle), and,
  // for a key some edge points to, the one it raises only as a dependency
  // (not completed), never as the root.
  std::vector<std::vector<WorkBlocker>> raised_;
  std::vector<std::optional<WorkBlocker>> unfinished_;
  std::unordered_map<std::string, std::vector<records::ClaimRecord>> claims_;  // by work item id
  int64_t now_ = 0;
  std::vector<uint32_t> seen_;  // per key: the walk that last reached it
  uint32_t walk_ = 0;
  std::vector<uint32_t> reachable_;  // the current walk's keys
};

}  // namespace kiv::store::work
