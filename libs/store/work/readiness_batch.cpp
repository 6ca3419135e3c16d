#include "store/work/readiness_batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "store/records/claim_record.hpp"

namespace kiv::store::work {

namespace {

// The same edges the single evaluation's dependency expressions admit with
// required-only set, in its edge order.
const std::string& required_edges_sql() {
  static const std::string sql = fmt::format(
      "SELECT {} FROM edges e JOIN sources s ON s.id=e.source_id AND s.project_id=e.project_id "
      "WHERE e.project_id=?1 AND e.active=1 AND s.active=1 AND e.from_kind='work_item' AND "
      "e.to_kind='work_item' AND e.relation='depends_on' AND e.required=1 ORDER BY e.from_key,e.to_key,e.id",
      dependency_edge_row().select_list());
  return sql;
}

const std::string& live_claims_sql() {
  static const std::string sql = fmt::format(
      "SELECT {} FROM claims WHERE project_id=?1 AND status='active' AND released_at IS NULL AND "
      "(expires_at IS NULL OR expires_at>?2) ORDER BY work_item_id,id",
      records::claim_row().select_list());
  return sql;
}

// Marks every vertex that lies on a cycle of one or more edges: a member of a
// strongly connected component of two or more vertices, or one with an edge
// to itself. Tarjan's algorithm with an explicit stack, so a long chain
// cannot exhaust the call stack.
std::vector<bool> vertices_on_cycles(const std::vector<std::vector<uint32_t>>& adj) {
  constexpr uint32_t kUnvisited = UINT32_MAX;
  const uint32_t n = static_cast<uint32_t>(adj.size());
  std::vector<uint32_t> index(n, kUnvisited);
  std::vector<uint32_t> low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<bool> on_cycle(n, false);
  std::vector<uint32_t> stack;
  std::vector<std::pair<uint32_t, uint32_t>> frames;  // vertex, next edge
  uint32_t next_index = 0;
  for (uint32_t root = 0; root < n; ++root) {
    if (index[root] != kUnvisited) continue;
    frames.emplace_back(root, 0);
    index[root] = low[root] = next_index++;
    stack.push_back(root);
    on_stack[root] = true;
    while (!frames.empty()) {
      auto& [v, next] = frames.back();
      if (next < adj[v].size()) {
        const uint32_t w = adj[v][next++];
        if (w == v) on_cycle[v] = true;
        if (index[w] == kUnvisited) {
          index[w] = low[w] = next_index++;
          stack.push_back(w);
          on_stack[w] = true;
          frames.emplace_back(w, 0);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      const uint32_t done = v;
      frames.pop_back();
      if (!frames.empty()) {
        const uint32_t parent = frames.back().first;
        low[parent] = std::min(low[parent], low[done]);
      }
      if (low[done] != index[done]) continue;
      const size_t top = stack.size();
      size_t bottom = top;
      while (stack[bottom - 1] != done) --bottom;
      --bottom;
      const bool cyclic = top - bottom > 1;
      for (size_t i = bottom; i < top; ++i) {
        on_stack[stack[i]] = false;
        if (cyclic) on_cycle[stack[i]] = true;
      }
      stack.resize(bottom);
    }
  }
  return on_cycle;
}

}  // namespace

core::Result<ReadinessSnapshot> ReadinessSnapshot::load(sqlite::Connection& connection,
                                                        const std::string& project_id,
                                                        std::vector<projection::ProjectedWorkItem> items,
                                                        int64_t now) {
  ReadinessSnapshot snap;
  snap.now_ = now;
  snap.items_ = std::move(items);
  {
    KIV_TRY_ASSIGN(sqlite::Statement rows, connection.query(required_edges_sql(), project_id));
    KIV_TRY_ASSIGN(snap.edges_, dependency_edge_row().read_all(rows));
  }
  {
    KIV_TRY_ASSIGN(sqlite::Statement rows, connection.query(live_claims_sql(), project_id, now));
    KIV_TRY_ASSIGN(std::vector<records::ClaimRecord> claims, records::claim_row().read_all(rows));
    for (records::ClaimRecord& claim : claims) snap.claims_[claim.work_item_id].push_back(std::move(claim));
  }

  for (const auto& item : snap.items_) snap.keys_.push_back(item.record.meta.external_key);
  for (const auto& edge : snap.edges_) {
    snap.keys_.push_back(edge.edge.from_key);
    snap.keys_.push_back(edge.edge.to_key);
  }
  std::sort(snap.keys_.begin(), snap.keys_.end());
  snap.keys_.erase(std::unique(snap.keys_.begin(), snap.keys_.end()), snap.keys_.end());
  const size_t n = snap.keys_.size();
  snap.index_.reserve(n);
  for (uint32_t i = 0; i < n; ++i) snap.index_.emplace(snap.keys_[i], i);

  // External keys are unique within a project, so each key names at most one item.
  snap.item_of_.assign(n, kNoItem);
  for (uint32_t i = 0; i < snap.items_.size(); ++i)
    snap.item_of_[snap.index_.at(snap.items_[i].record.meta.external_key)] = i;

  // Edges come sorted by from_key, so each key's edges are one run, and within
  // it by to_key, so equal targets are adjacent.
  snap.adj_.resize(n);
  snap.edges_from_.resize(n);
  for (uint32_t e = 0; e < snap.edges_.size();) {
    const uint32_t from = snap.index_.at(snap.edges_[e].edge.from_key);
    Range& range = snap.edges_from_[from];
    range.begin = e;
    for (; e < snap.edges_.size() && snap.edges_[e].edge.from_key == snap.keys_[from]; ++e) {
      const uint32_t to = snap.index_.at(snap.edges_[e].edge.to_key);
      if (snap.adj_[from].empty() || snap.adj_[from].back() != to) snap.adj_[from].push_back(to);
    }
    range.end = e;
  }
  snap.on_cycle_ = vertices_on_cycles(snap.adj_);
  snap.seen_.assign(n, 0);
  return snap;
}

core::Result<WorkReadiness> ReadinessSnapshot::evaluate(const std::string& key,
                                                        const std::optional<std::string>& branch_id,
                                                        uint64_t read_revision) {
  auto found = index_.find(key);
  if (found == index_.end() || item_of_[found->second] == kNoItem)
    return core::fail(core::Error::not_found(fmt::format("WorkItem {}", key)));
  const uint32_t root = found->second;

  // Every key reachable from the root, the root included.
  ++walk_;
  std::vector<uint32_t> reachable{root};
  seen_[root] = walk_;
  for (size_t i = 0; i < reachable.size(); ++i) {
    for (uint32_t next : adj_[reachable[i]]) {
      if (seen_[next] == walk_) continue;
      seen_[next] = walk_;
      reachable.push_back(next);
    }
  }
  std::sort(reachable.begin(), reachable.end());

  DependencyGraph graph{.root_key = key, .read_revision = read_revision, .required_only = true};
  for (uint32_t k : reachable) {
    if (on_cycle_[k]) graph.cycle_keys.push_back(keys_[k]);
    for (uint32_t e = edges_from_[k].begin; e < edges_from_[k].end; ++e) graph.edges.push_back(edges_[e]);
    if (k == root) continue;
    if (item_of_[k] == kNoItem) {
      graph.missing_keys.push_back(keys_[k]);
    } else {
      graph.nodes.push_back(items_[item_of_[k]]);
    }
  }

  const projection::ProjectedWorkItem& item = items_[item_of_[root]];
  std::vector<records::ClaimRecord> claims;
  if (auto held = claims_.find(item.record.meta.id); held != claims_.end()) claims = held->second;
  return judge_work_readiness(branch_id, item, std::move(graph), std::move(claims), now_);
}

}  // namespace kiv::store::work
