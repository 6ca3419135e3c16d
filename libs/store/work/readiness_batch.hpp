// Readiness of many work items at once. The single evaluation walks the
// item's dependency graph with one edge query per key reached, so judging
// every open item that way costs items x edges in queries. Here the project's
// active work items, required dependency edges, active sources and live
// claims are read once, the edge graph's strongly connected components are
// found once, and what each key raises as a member of a dependency graph is
// worked out once. A listing then judges every open item by counting, per
// code, the blockers of the keys it reaches, summed over the components in
// one pass from the graph's sinks up; an item's graph and blocker list are
// built only when asked for (a walk as long as what it returns), since in a
// chain of n items the lists alone hold n^2/2 blockers. The graphs draw their
// nodes and edges from one shared pool, so a work item that many graphs reach
// is held once, not once per graph. The edges come from the project's edges
// read once (ProjectEdges), which the caller may share with other readers of
// the same read; their source references are decoded only when a graph is
// built. Every result equals what collect_work_blockers gives for the same
// item in the same transaction. Reads only, inside the caller's transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/errors.hpp"
#include "store/projection/projected_query.hpp"
#include "store/records/claim_record.hpp"
#include "store/records/source_record.hpp"
#include "store/sqlite/connection.hpp"
#include "store/work/dependency_graph.hpp"
#include "store/work/project_edges.hpp"
#include "store/work/work_blocker.hpp"
#include "store/work/work_edges.hpp"
#include "store/work/work_readiness.hpp"

namespace kiv::store::work {

// What differs between two readinesses of one item (the batched one and the
// single evaluation's), or none when they are the same.
std::optional<std::string> readiness_difference(const WorkReadiness& batched, const WorkReadiness& single);

class ReadinessSnapshot;
class ListedReadiness;

// The keys of the items the entries' graphs hold as nodes, with the entries'
// own keys, each once: the union of what each entry's graph reaches, in one
// walk. The entries come from one listing; the keys live as long as they do.
std::vector<std::string_view> reached_item_keys(const std::vector<const ListedReadiness*>& entries);

// An open item's readiness as a listing holds it: the item, its live claims,
// its verdict and how many blockers of each code stand in its way. Its
// blockers and its whole readiness are built on each call, from the snapshot
// the entry keeps; so is its item, which the entry shares with the snapshot's
// list (a listing of many items holds each once, however many hold the list).
class ListedReadiness {
 public:
  const projection::ProjectedWorkItem& item() const { return *item_; }
  std::vector<records::ClaimRecord> active_claims;  // by id
  BlockerCounts blocker_counts;
  bool ready = false;

  // The blockers in set order, as the whole readiness holds them.
  std::vector<WorkBlocker> blockers() const;
  // The readiness collect_work_blockers gives the item, graph and all; the
  // error of a source reference of its graph's edges that cannot be read.
  core::Result<WorkReadiness> readiness() const;

 private:
  friend class ReadinessSnapshot;
  friend std::vector<std::string_view> reached_item_keys(const std::vector<const ListedReadiness*>& entries);
  std::shared_ptr<const ReadinessSnapshot> snapshot_;
  const projection::ProjectedWorkItem* item_ = nullptr;  // in the snapshot's items
  uint32_t key_ = 0;
};

// What the evaluations of one transaction share. Every key that names a work
// item or ends a dependency edge has an index; indices follow key byte order.
class ReadinessSnapshot {
 public:
  // `items` are the project's active projected work items (as
  // query_projected_work_items returns them), shared with the caller, who may
  // read them beside the listing; `now` is the evaluation time. `edges` are the
  // project's edges read in the same transaction, or none to read them here.
  static core::Result<ReadinessSnapshot> load(
      sqlite::Connection& connection, const std::string& project_id,
      std::shared_ptr<const std::vector<projection::ProjectedWorkItem>> items, int64_t now,
      std::shared_ptr<const ProjectEdges> edges = nullptr);

  // The project's edges the snapshot was built from (never null once loaded).
  const std::shared_ptr<const ProjectEdges>& project_edges() const { return project_edges_; }

  // The readiness of the item with that key, as collect_work_blockers judges
  // it; NotFound "WorkItem <key>" when no active item has it, or the error of
  // a source reference of its graph's edges that cannot be read.
  core::Result<WorkReadiness> evaluate(const std::string& key, const std::optional<std::string>& branch_id,
                                       uint64_t read_revision);

  // The readiness of every item that is neither archived, completed nor
  // cancelled, ready and blocked apart, each list ordered by
  // readiness_sort_key (equal keys in item order). It uses the snapshot up:
  // the entries keep it, and each refers to its item in the shared items.
  struct OpenReadiness {
    std::vector<ListedReadiness> ready;
    std::vector<ListedReadiness> blocked;
    // The components the counting walked past a component's own children:
    // none in a chain or a tree of dependencies.
    uint64_t closure_steps = 0;
  };
  OpenReadiness evaluate_open(const std::optional<std::string>& branch_id, uint64_t read_revision) &&;

 private:
  friend class ListedReadiness;
  friend std::vector<std::string_view> reached_item_keys(const std::vector<const ListedReadiness*>& entries);
  static constexpr uint32_t kNoItem = UINT32_MAX;
  struct Range {
    uint32_t begin = 0;
    uint32_t end = 0;
  };

  // Fills a fresh `out` with everything but the item itself, which the caller copies or moves in.
  // `item` is the item keyed `root` and `claims` its live claims.
  core::Status judge(const projection::ProjectedWorkItem& item, uint32_t root,
                     const std::vector<records::ClaimRecord>& claims,
                     const std::optional<std::string>& branch_id, uint64_t read_revision,
                     WorkReadiness& out) const;
  // The same item's blockers in set order, without its graph.
  std::vector<WorkBlocker> blockers_of(const projection::ProjectedWorkItem& item, uint32_t root,
                                       const std::vector<records::ClaimRecord>& claims) const;
  // The blockers it raises as the root: its own, its claims' and its key's, in set order, each once.
  std::vector<WorkBlocker> root_blockers(const projection::ProjectedWorkItem& item, uint32_t root,
                                         const std::vector<records::ClaimRecord>& claims) const;
  // Every key reachable from `root`, the root included, ascending.
  std::vector<uint32_t> reachable_from(uint32_t root) const;
  // Per component, the blockers of all its keys and of every key it reaches, as graph members.
  std::vector<BlockerCounts> reached_counts(uint64_t& closure_steps) const;
  // The item keyed by the index `key`.
  const projection::ProjectedWorkItem& item_at(uint32_t key) const;
  const std::vector<records::ClaimRecord>& claims_of(const projection::ProjectedWorkItem& item) const;

  // What every graph draws from: the project's active items, in the order
  // given, and the edges as read. The listing entries refer to the items too.
  // An edge taken from the project's edges gets its source reference when a
  // graph first holds it, so that a reference no graph shows is never decoded.
  struct Pools {
    std::shared_ptr<const std::vector<projection::ProjectedWorkItem>> items;
    std::vector<DependencyEdge> edges;
    std::shared_ptr<const ProjectEdges> texts;      // what `reference_texts` lie in
    std::vector<std::string_view> reference_texts;  // per edge; none when read with the references
    std::mutex decoding;                            // the graphs of one listing may be built at once
    // The references of the edges at those positions, or the error of the first that cannot be read.
    core::Status decode_references(std::span<const uint32_t> at);
  };
  std::shared_ptr<Pools> pools_;
  std::shared_ptr<const ProjectEdges> project_edges_;
  std::vector<uint32_t> edge_order_;  // edges by from_key, to_key, id
  std::vector<std::string> keys_;     // ascending
  std::vector<uint32_t> key_of_;      // per item: its key's index
  std::vector<uint32_t> item_of_;     // per key: index into the items, or kNoItem
  std::vector<bool> targeted_;        // per key: some edge points to it
  std::vector<uint32_t> next_start_;  // per key and one more: its run in next_
  std::vector<uint32_t> next_;        // each key's distinct dependency keys, ascending
  std::vector<Range> edges_from_;     // per key: its run in edge_order_
  std::vector<bool> on_cycle_;        // per key
  std::vector<uint32_t> component_;   // per key: its strongly connected component
  uint32_t components_ = 0;
  // Per key: the blockers it raises as a member of any graph that reaches it
  // (its item's or its edges' stale sources, its absence, its cycle), and,
  // as a member other than the root, the same with the one it raises only as a
  // dependency (not completed), in set order without duplicates. Blockers name
  // the key that raises them, so two keys never raise the same one.
  std::vector<std::vector<WorkBlocker>> raised_;
  std::vector<std::vector<WorkBlocker>> member_;
  std::unordered_map<std::string, std::vector<records::ClaimRecord>> claims_;  // by work item id
  int64_t now_ = 0;
  // What a listing's entries are built with.
  std::optional<std::string> branch_id_;
  uint64_t read_revision_ = 0;
};

}  // namespace kiv::store::work
