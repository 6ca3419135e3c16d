/*
 * Loads the dependency edges reachable from one root key, together with the work items at their
 * ends. A breadth first walk runs one query per reached key and records which edges it may follow;
 * an iterative form of Tarjan's algorithm then finds the keys on cycles. Results are put in key
 * order before the work items are looked up, so the same data gives the same graph. The
 * transaction wrapper reads the root first and passes its project revision on to the graph.
 */
#include "store/work/dependency_graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "store/records/row_provenance.hpp"
#include "store/sqlite/row_layout.hpp"
#include "store/sqlite/transaction.hpp"

namespace kiv::store::work {

namespace {

// The edge's source: the columns of a source row, read into a record of its own.
sqlite::ColumnLayout<DependencyEdge> dependency_edge_source_columns() {
  sqlite::ColumnLayout<DependencyEdge> c;
  c.expression = "s";
  c.read = [](DependencyEdge& record, const sqlite::Statement& row, int index,
              std::optional<core::Error>& error) {
    auto source = records::source_row().read(row, index);
    if (!source) {
      error.emplace(std::move(source).error());
      return false;
    }
    record.source = std::make_shared<const records::Source>(std::move(*source));
    return true;
  };
  // One column for each entry of the source row, matching the list that nested_list returns.
  c.width = static_cast<int>(records::source_row().size());
  c.nested_list = [](std::string_view table) -> std::string {
    return table.empty() ? records::source_row().select_list() : records::source_row().select_list(table);
  };
  return c;
}

// The edge's source reference, decoded into a copy of its own, composed from the edge's source (read
// in the columns before it) where it follows it.
sqlite::ColumnLayout<DependencyEdge> dependency_edge_reference_column() {
  sqlite::ColumnLayout<DependencyEdge> c;
  c.expression = "e.source_ref_json";
  c.read = [](DependencyEdge& record, const sqlite::Statement& row, int index,
              std::optional<core::Error>& error) {
    auto reference = sqlite::ColumnCodec<core::SourceRef, sqlite::JsonText>::read(row, index);
    if (!reference) {
      error.emplace(std::move(reference).error());
      return false;
    }
    // Done while the reference is still a mutable local; after the next line it is shared as
    // const.
    if (record.source) records::compose_provenance(*reference, *record.source);
    record.source_ref = std::make_shared<const core::SourceRef>(std::move(*reference));
    return true;
  };
  return c;
}

}  // namespace

// The source columns must stay ahead of the reference column, whose reader looks at the source
// already stored in the record.
KIV_ROW_LAYOUT(DependencyEdge, dependency_edge_row, dependency_edge_source_columns(),
               nested<&R::edge, &work_edge_head_row>("e"), dependency_edge_reference_column());

namespace {

// The dependency edges leaving one key (?1 project, ?2 from key, ?3 required only), by to_key then
// id, each with whether the walk goes on along it: with visibility, only an edge toward a visible
// active work item of an active source does, though the others still count as edges between keys
// the walk reaches. One search of the edge_from index per key reached, so the whole walk costs in
// proportion to the graph reached, not to the project's size.
std::string out_edges_text(bool visibility) {
  // Both stay the SQL literal 1 without visibility: each selected edge counts and the walk follows
  // it.
  std::string edge_visibility = "1";
  std::string leads = "1";
  if (visibility) {
    edge_visibility = projection::visibility_clause("edges", "e.id");
    // A subquery in the select list, not a condition, so an edge whose target fails it is still
    // returned, with 0 in this column.
    leads = fmt::format(
        "EXISTS(SELECT 1 FROM work_items w JOIN sources ws ON ws.id=w.source_id AND "
        "ws.project_id=w.project_id WHERE w.project_id=e.project_id AND w.external_key=e.to_key AND "
        "w.active=1 AND ws.active=1 AND {})",
        projection::visibility_clause("work_items", "w.id"));
  }
  // The leads value comes after the layout's own columns, where read_out_edges expects it.
  return fmt::format(
      "SELECT {},{} FROM edges e JOIN sources s ON s.id=e.source_id AND s.project_id=e.project_id "
      "WHERE {} AND e.from_key=?2 AND s.active=1 AND ({}) "
      "ORDER BY e.to_key,e.id",
      dependency_edge_row().select_list(), leads, dependency_edge_rule("?3"), edge_visibility);
}

const std::string& out_edges_for(bool visibility) {
  // Each text is built once, on the first call, and the returned reference stays valid for later
  // ones.
  static const std::string plain = out_edges_text(false);
  static const std::string visible = out_edges_text(true);
  return visibility ? visible : plain;
}

// An edge with the walk's verdict on it: when leads is false the edge is kept, but its target is
// not visited on its account.
struct OutEdge {
  DependencyEdge dependency;
  bool leads = true;
};

core::Result<std::vector<OutEdge>> read_out_edges(sqlite::Connection& connection, bool visibility,
                                                  const std::string& project_id, const std::string& from_key,
                                                  bool required_only) {
  KIV_TRY_ASSIGN(sqlite::Statement rows,
                 connection.query(out_edges_for(visibility), project_id, from_key, required_only));
  const auto& layout = dependency_edge_row();
  // The layout fills the columns from 0 to size - 1, so the extra one sits at index size.
  const int leads_column = static_cast<int>(layout.size());
  std::vector<OutEdge> out;
  for (;;) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) return out;
    KIV_TRY_ASSIGN(DependencyEdge edge, layout.read(rows));
    KIV_TRY_ASSIGN(int64_t leads, rows.get_int64(leads_column));
    out.push_back(OutEdge{std::move(edge), leads != 0});
  }
}

}  // namespace

namespace {

// Tarjan's walk over `n` keys, `successors(v)` giving key v's distinct successors.
template <class Successors>
KeyComponents key_components_of(uint32_t n, const Successors& successors) {
  constexpr uint32_t kUnvisited = UINT32_MAX;
  KeyComponents out;
  out.component.assign(n, kUnvisited);
  out.on_cycle.assign(n, false);
  // index holds the order of first visits. low holds the smallest index a key is known to reach
  // among keys still on the stack; a key whose two values agree when it is finished is the first
  // visited of its component.
  std::vector<uint32_t> index(n, kUnvisited);
  std::vector<uint32_t> low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<uint32_t> stack;
  // An explicit stack takes the place of recursion, so a long dependency chain cannot exhaust the
  // call stack.
  std::vector<std::pair<uint32_t, uint32_t>> frames;  // vertex, next edge
  uint32_t next_index = 0;
  for (uint32_t root = 0; root < n; ++root) {
    if (index[root] != kUnvisited) continue;
    frames.emplace_back(root, 0);
    index[root] = low[root] = next_index++;
    stack.push_back(root);
    on_stack[root] = true;
    while (!frames.empty()) {
      // Both names refer into frames, and the emplace_back below may move its storage. Neither may
      // be used after that call, hence the continue.
      auto& [v, next] = frames.back();
      const std::span<const uint32_t> succ = successors(v);
      if (next < succ.size()) {
        const uint32_t w = succ[next++];
        // A key that depends on itself forms a component of one, which the size test further down
        // would not count as a cycle.
        if (w == v) out.on_cycle[v] = true;
        if (index[w] == kUnvisited) {
          index[w] = low[w] = next_index++;
          stack.push_back(w);
          on_stack[w] = true;
          frames.emplace_back(w, 0);
        } else if (on_stack[w]) {
          // Only keys still on the stack count; one already popped belongs to a finished component
          // and cannot share this one.
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      // Copied first, because v refers into the frame that pop_back removes.
      const uint32_t done = v;
      frames.pop_back();
      if (!frames.empty()) {
        const uint32_t parent = frames.back().first;
        // Hands the child's result to its parent, as the return from a recursive call would.
        low[parent] = std::min(low[parent], low[done]);
      }
      if (low[done] != index[done]) continue;
      // The component is the part of the stack from done to the top. With stack 0, 1, 2 and done
      // 1, top is 3 and bottom ends at 1, so keys 1 and 2 form a component of two, which is
      // cyclic.
      const size_t top = stack.size();
      size_t bottom = top;
      while (stack[bottom - 1] != done) --bottom;
      --bottom;
      const bool cyclic = top - bottom > 1;
      for (size_t i = bottom; i < top; ++i) {
        on_stack[stack[i]] = false;
        out.component[stack[i]] = out.count;
        if (cyclic) out.on_cycle[stack[i]] = true;
      }
      // Numbers follow the order of completion, so a component gets a lower number than any other
      // that leads to it.
      ++out.count;
      stack.resize(bottom);
    }
  }
  return out;
}

}  // namespace

std::vector<bool> keys_on_cycles(const std::vector<std::vector<uint32_t>>& next) {
  return key_components_of(static_cast<uint32_t>(next.size()),
                           [&](uint32_t v) { return std::span<const uint32_t>(next[v]); })
      .on_cycle;
}

std::vector<bool> keys_on_cycles(std::span<const uint32_t> start, std::span<const uint32_t> next) {
  return key_components(start, next).on_cycle;
}

// Key v's successors are next[start[v]] up to, but not including, next[start[v + 1]], so start has
// one entry more than there are keys. With start 0, 2, 2, 3 and next 1, 2, 0, key 0 leads to 1 and
// 2, key 1 to nothing and key 2 back to 0: keys 0 and 2 are on a cycle.
KeyComponents key_components(std::span<const uint32_t> start, std::span<const uint32_t> next) {
  // Without this, size() - 1 would wrap around for an empty list.
  if (start.empty()) return {};
  return key_components_of(static_cast<uint32_t>(start.size() - 1),
                           [&](uint32_t v) { return next.subspan(start[v], start[v + 1] - start[v]); });
}

core::Result<DependencyGraph> load_dependency_graph(sqlite::Connection& connection,
                                                    const std::string& project_id,
                                                    const std::string& root_key, bool required_only,
                                                    uint64_t read_revision, bool visibility) {
  DependencyGraph graph{.root_key = root_key, .read_revision = read_revision, .required_only = required_only};
  // Breadth first from the root: every key reached, the edges leaving it, and the walk's own edges
  // as indices into `keys`.
  std::vector<std::string> keys{root_key};
  std::unordered_map<std::string, size_t> index{{root_key, 0}};
  std::vector<std::vector<OutEdge>> out;
  std::vector<std::vector<uint32_t>> next;
  // keys grows inside the loop, which ends once a pass over the last key adds none. Cycles end
  // too, since a known key is not added again.
  for (size_t at = 0; at < keys.size(); ++at) {
    KIV_TRY_ASSIGN(std::vector<OutEdge> edges,
                   read_out_edges(connection, visibility, project_id, keys[at], required_only));
    std::vector<uint32_t> targets;
    for (const OutEdge& e : edges) {
      if (!e.leads) continue;
      // keys.size() is the position a new key is about to take; for a known key try_emplace
      // changes nothing and gives back its old position.
      auto [it, added] = index.try_emplace(e.dependency.edge.to_key, keys.size());
      if (added) keys.push_back(e.dependency.edge.to_key);
      targets.push_back(static_cast<uint32_t>(it->second));
    }
    // One entry per key, even with no edges, so that out[i] and next[i] belong to keys[i].
    out.push_back(std::move(edges));
    next.push_back(std::move(targets));
  }

  // Uses followed edges only, so an edge that does not lead cannot close a cycle here.
  const std::vector<bool> on_cycle = keys_on_cycles(next);
  // Sorts positions and leaves keys alone, since out and on_cycle are indexed by visit order. Keys
  // "b", "a" give positions 1, 0.
  std::vector<size_t> by_key(keys.size());
  for (size_t i = 0; i < by_key.size(); ++i) by_key[i] = i;
  std::sort(by_key.begin(), by_key.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });

  std::vector<DependencyEdge> edges;
  for (size_t i : by_key) {
    if (on_cycle[i]) graph.cycle_keys.push_back(keys[i]);
    // Edges between reached keys only; each key's edges come by to_key then id already.
    for (OutEdge& e : out[i])
      if (index.contains(e.dependency.edge.to_key)) edges.push_back(std::move(e.dependency));
  }
  std::vector<projection::ProjectedWorkItem> nodes;
  for (size_t i : by_key) {
    const std::string& key = keys[i];
    // The root is named by root_key and appears neither among the nodes nor among the missing
    // keys.
    if (key == root_key) continue;
    auto node = projection::find_projected_work_item(connection, project_id, key);
    if (node) {
      nodes.push_back(std::move(*node));
    } else if (node.error().kind == core::ErrorKind::NotFound) {
      graph.missing_keys.push_back(key);
    } else {
      return core::fail(std::move(node).error());
    }
  }
  graph.nodes = PooledList<projection::ProjectedWorkItem>(std::move(nodes));
  graph.edges = PooledList<DependencyEdge>(std::move(edges));
  return graph;
}

core::Result<projection::ProjectedWorkItem> find_work_item_by_key(opening::StoreHandle& store,
                                                                  const std::string& project_id,
                                                                  const std::string& key) {
  return projection::find_projected_work_item(store.connection, project_id, key);
}

core::Result<DependencyGraph> load_graph_in_transaction(opening::StoreHandle& store,
                                                        const std::string& project_id, const std::string& key,
                                                        bool required_only) {
  // The root and the edges are read in one transaction, so they come from the same snapshot and
  // root.project_revision is true of the whole graph. A root that cannot be found ends the call
  // before the walk.
  KIV_TRY_ASSIGN(sqlite::Transaction read,
                 sqlite::Transaction::begin(store.connection, sqlite::TransactionMode::Deferred));
  KIV_TRY_ASSIGN(projection::ProjectedWorkItem root, find_work_item_by_key(store, project_id, key));
  KIV_TRY_ASSIGN(DependencyGraph graph, load_dependency_graph(store.connection, project_id, key,
                                                              required_only, root.project_revision, false));
  KIV_TRY(read.commit());
  return graph;
}

}  // namespace kiv::store::work
