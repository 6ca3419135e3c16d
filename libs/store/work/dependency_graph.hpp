// The dependency graph reachable from one projected work item: the work items
// it depends on (directly or not), the edges between them with the sources
// that declared them, the dependency keys no active projection holds, and
// the keys that lie on a cycle. Reads only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/ledger.hpp"
#include "store/opening/store_handle.hpp"
#include "store/projection/projected_query.hpp"
#include "store/records/source_record.hpp"
#include "store/sqlite/connection.hpp"
#include "store/sqlite/row.hpp"
#include "store/work/work_edges.hpp"

namespace kiv::store::work {

// A dependency edge with the source that declared it and its source
// reference. The edges a listing reads from one source share that source's
// record, and edges read one after another that carry the same reference
// share one copy of it.
struct DependencyEdge {
  std::shared_ptr<const records::Source> source;      // never null
  std::shared_ptr<const core::SourceRef> source_ref;  // never null
  WorkEdgeHead edge;
};
const sqlite::RowLayout<DependencyEdge>& dependency_edge_row();

// A read-only list whose elements live in a pool other lists may share: the
// graphs of one readiness listing draw their nodes and edges from one pool
// each, so a work item or edge that many graphs reach is held once, and each
// graph holds only the positions of its own. The positions too may live in
// storage many lists share; an owner keeps pool and positions alive.
template <class T>
class PooledList {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    Iterator() = default;
    Iterator(const std::vector<T>* pool, const uint32_t* at) : pool_(pool), at_(at) {}
    const T& operator*() const { return (*pool_)[*at_]; }
    const T* operator->() const { return &(*pool_)[*at_]; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    const std::vector<T>* pool_ = nullptr;
    const uint32_t* at_ = nullptr;
  };

  PooledList() = default;
  // A pool of its own, every element in order.
  explicit PooledList(std::vector<T> elements) {
    struct Own {
      std::vector<T> pool;
      std::vector<uint32_t> at;
    };
    auto own = std::make_shared<Own>(Own{std::move(elements), {}});
    own->at.resize(own->pool.size());
    for (uint32_t i = 0; i < own->at.size(); ++i) own->at[i] = i;
    pool_ = &own->pool;
    at_ = own->at.data();
    size_ = own->at.size();
    owner_ = std::move(own);
  }
  // The elements of `*pool` at the `size` positions from `at`, in that
  // order; `owner` keeps both alive (and unchanged) as long as the list.
  PooledList(std::shared_ptr<const void> owner, const std::vector<T>* pool, const uint32_t* at, size_t size)
      : owner_(std::move(owner)), pool_(pool), at_(at), size_(size) {}

  PooledList(const PooledList&) = default;
  PooledList& operator=(const PooledList&) = default;
  // A list moved from is left empty, as a vector would be, not viewing what it no longer keeps.
  PooledList(PooledList&& other) noexcept
      : owner_(std::move(other.owner_)),
        pool_(std::exchange(other.pool_, nullptr)),
        at_(std::exchange(other.at_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  PooledList& operator=(PooledList&& other) noexcept {
    owner_ = std::move(other.owner_);
    pool_ = std::exchange(other.pool_, nullptr);
    at_ = std::exchange(other.at_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](size_t i) const { return (*pool_)[at_[i]]; }
  Iterator begin() const { return Iterator(pool_, at_); }
  Iterator end() const { return Iterator(pool_, at_ + size_); }

 private:
  std::shared_ptr<const void> owner_;
  const std::vector<T>* pool_ = nullptr;
  const uint32_t* at_ = nullptr;
  size_t size_ = 0;
};

struct DependencyGraph {
  std::string root_key;
  PooledList<projection::ProjectedWorkItem> nodes;  // root excluded, by key
  PooledList<DependencyEdge> edges;                 // by from_key, to_key, id
  std::vector<std::string> missing_keys;            // ascending
  std::vector<std::string> cycle_keys;              // ascending
  uint64_t read_revision = 0;                       // the caller's, carried unchanged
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
// The same, with the successors of key k stored as next[start[k]] up to
// next[start[k + 1]] (`start` holds one more entry than there are keys).
std::vector<bool> keys_on_cycles(std::span<const uint32_t> start, std::span<const uint32_t> next);

// The strongly connected components of the same graph: each key's component,
// numbered so that an edge between two components always leads to the lower
// number (a component is numbered only after every one it reaches), and
// whether the key lies on a cycle, as keys_on_cycles says.
struct KeyComponents {
  std::vector<uint32_t> component;  // per key
  std::vector<bool> on_cycle;       // per key
  uint32_t count = 0;
};
KeyComponents key_components(std::span<const uint32_t> start, std::span<const uint32_t> next);

// The work item's graph (no visibility filter), both read in one read
// transaction; NotFound "WorkItem <key>" when the work item is missing.
core::Result<DependencyGraph> load_graph_in_transaction(opening::StoreHandle& store,
                                                        const std::string& project_id, const std::string& key,
                                                        bool required_only);

}  // namespace kiv::store::work
