/*
 * Reports on a project's work graph as JSON, for the whole project or for the work around given
 * roots. evaluate_work_graph reads items and edges from the store, widens the roots to a selection
 * of keys, asks for the readiness of each selected item, then looks for missing references and a
 * cycle and fingerprints the result. The cycle search works on plain keys and needs no store.
 * Indexes, adjacency lists and links hold pointers and views into the items and edges read at the
 * start, so those two vectors must stay unchanged until the report is built.
 */
#include "runtime/work_graph/work_graph.hpp"

#include <utility>

#include "core/codec/record_layout.hpp"
#include "core/hash.hpp"
#include "core/ledger.hpp"
#include "source/project/project_lookup.hpp"
#include "store/branch/branches.hpp"
#include "store/sources/source_record.hpp"
#include "store/work/work_edges.hpp"
#include "store/work/work_listing.hpp"

namespace kiv::core::codec {
using runtime::work_graph::WorkGraphInput;
using runtime::work_graph::WorkGraphRequest;
KIV_RECORD_LAYOUT(WorkGraphRequest, .fields = {field<&R::roots>(), field<&R::branch>(), field<&R::limit>()});
// The roots are keyed `roots` as the tool publishes them; the command line's repeated `--root` names that
// key. Every field may be left off the array form.
KIV_RECORD_LAYOUT(WorkGraphInput, .min_elements = 0,
                  .fields = {field<&R::root>("roots").defaulted(), field<&R::branch>(),
                             field<&R::limit>().defaulted()});
}  // namespace kiv::core::codec

namespace kiv::runtime::work_graph {
namespace {

using core::Json;
using store::projection::ProjectedWorkItem;
using store::work::WorkEdge;

// External key to work item; of two items with one key the later one stays.
using WorkIndex = std::map<std::string, const ProjectedWorkItem*, std::less<>>;
using KeySet = std::set<std::string, std::less<>>;
using Adjacency = std::map<std::string_view, std::vector<std::string_view>, std::less<>>;

// Grows `set` along `next` until nothing new is reached: every key reached
// is walked once, so the cost is that of the edges leaving reached keys.
void close_over(KeySet& set, const Adjacency& next) {
  // Inserting into a std::set does not move its elements, so these views stay valid while the set
  // grows.
  std::vector<std::string_view> pending(set.begin(), set.end());
  while (!pending.empty()) {
    const std::string_view key = pending.back();
    pending.pop_back();
    auto found = next.find(key);
    if (found == next.end()) continue;
    for (std::string_view to : found->second) {
      auto [at, added] = set.emplace(to);
      // Queues the set's own copy of the key, and only when it is new, which is what ends the walk
      // on a cycle such as A -> B -> A.
      if (added) pending.push_back(*at);
    }
  }
}

template <class T>
Json list_value(const std::vector<T>& records) {
  Json out = Json::array();
  for (const T& record : records) out.push_back(core::codec::to_json(record));
  return out;
}

// graph_fingerprint reads key, status, archived and paths back out of this object by name, so
// renaming one of them here must be matched there.
Json node_value(const ProjectedWorkItem& projected, const store::work::WorkReadiness& readiness) {
  const core::WorkItem& item = projected.record;
  return Json{{"active_claims", list_value(readiness.active_claims)},
              {"archived", item.archived},
              {"diagnostics", list_value(readiness.blockers)},
              {"id", item.meta.id},
              {"key", item.meta.external_key},
              {"paths", item.paths},
              {"ready", readiness.ready},
              {"source_ref", core::codec::to_json(item.meta.source_ref)},
              {"status", core::codec::to_json(item.status)},
              {"title", item.title}};
}

// The whole object enters the fingerprint, so a moved source_ref changes it even when both ends
// stay the same.
Json edge_value(const WorkEdge& edge) {
  return Json{{"from", edge.from_key},
              {"required", edge.required},
              {"source_ref", core::codec::to_json(edge.source_ref)},
              {"to", edge.to_key}};
}

// Only what names the graph's shape and its sources' versions: readiness,
// claims, titles, ids, the time and the roots stay out.
std::string graph_fingerprint(const Json& edges, const Json& nodes, const Json& sources) {
  // Nodes arrive in key order because the selection is a sorted set; edges keep the order in which
  // the store listed them, and that order counts in the hash.
  Json shape = Json::array();
  for (const Json& node : nodes)
    shape.push_back(Json::array({node["key"], node["status"], node["archived"], node["paths"]}));
  return core::hash::sha256_fingerprint(
      core::json::compact(Json{{"edges", edges}, {"nodes", std::move(shape)}, {"sources", sources}}));
}

// An empty root list passes and stands for the whole project, while a limit of 0 is refused.
core::Status check_request(const WorkGraphRequest& request) {
  if (request.limit == 0 || request.limit > kMaxGraphLimit || request.roots.size() > kMaxGraphRoots)
    return core::fail(core::Error::invalid_input(std::string(kGraphBoundsRule)));
  return {};
}

}  // namespace

// Each work key gets an entry, even without dependencies, and repeated edges collapse in its set.
// Keys A and B with A -> B required and A -> X optional give {A: {B}, B: {}}. A target gains no
// entry by being one.
RequiredDependencyMap required_dependency_map(std::span<const std::string_view> work_keys,
                                              std::span<const DependencyLink> edges) {
  RequiredDependencyMap map;
  for (std::string_view key : work_keys) map.try_emplace(std::string(key));
  for (const DependencyLink& edge : edges)
    if (edge.required) map[std::string(edge.from_key)].emplace(edge.to_key);
  return map;
}

// Walks depth first with its own stack, so a long chain cannot exhaust the call stack. Map and
// sets are ordered, so equal maps yield the same cycle; an empty result means there is none.
std::vector<std::string> find_dependency_cycle(const RequiredDependencyMap& map) {
  using Neighbours = std::set<std::string>::const_iterator;
  // The neighbours of one path key still to be tried; `stack` and `path` grow and shrink together.
  struct Frame {
    Neighbours next;
    Neighbours end;
  };
  std::set<std::string_view> done;
  std::map<std::string_view, size_t> position;
  std::vector<std::string_view> path;
  std::vector<Frame> stack;
  for (const auto& [start, start_next] : map) {
    if (done.contains(start)) continue;
    path.push_back(start);
    position.emplace(start, 0);
    stack.push_back({start_next.begin(), start_next.end()});
    while (!stack.empty()) {
      Frame& top = stack.back();
      // All neighbours are tried and no cycle was met, so the key moves from the path to `done`.
      // The path is popped last because the two lines before it still read its back.
      if (top.next == top.end) {
        stack.pop_back();
        position.erase(path.back());
        done.insert(path.back());
        path.pop_back();
        continue;
      }
      // The iterator advances before the push below, which may reallocate the stack and leave
      // `top` dangling.
      const std::string& neighbour = *top.next++;
      if (auto on_path = position.find(neighbour); on_path != position.end()) {
        // With path S, A, B and neighbour A at position 1, the result is A, B, A; a key that
        // requires itself gives A, A.
        std::vector<std::string> cycle(path.begin() + static_cast<ptrdiff_t>(on_path->second), path.end());
        cycle.push_back(neighbour);
        return cycle;
      }
      if (done.contains(neighbour)) continue;
      auto entry = map.find(neighbour);
      // A neighbour without an entry has no known edges to follow, so it cannot be part of a
      // cycle.
      if (entry == map.end()) continue;
      // Must come before the push, while path.size() is still the index the new key will take.
      position.emplace(entry->first, path.size());
      path.push_back(entry->first);
      stack.push_back({entry->second.begin(), entry->second.end()});
    }
  }
  return {};
}

core::Result<Json> evaluate_work_graph(store::opening::StoreHandle& store,
                                       const std::filesystem::path& project_root,
                                       const WorkGraphRequest& request, const core::Clock& clock) {
  KIV_TRY(check_request(request));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 source::project::find_project_by_root(store, project_root));
  // Stays empty when the project has no current branch and the request names none; the report then
  // shows null.
  std::optional<std::string> branch_id = project.current_branch_id;
  if (request.branch) {
    KIV_TRY_ASSIGN(branch_id, store::branch::resolve_branch(store, project.id, *request.branch));
  }

  KIV_TRY_ASSIGN(std::vector<ProjectedWorkItem> items, store::work::list_work_items(store, project.id));
  WorkIndex index;
  for (const ProjectedWorkItem& item : items) index[item.record.meta.external_key] = &item;
  KIV_TRY_ASSIGN(std::vector<WorkEdge> edges, store::work::list_dependency_edges(store, project.id));

  // Both closures follow required edges only: dependents against them, dependencies along them.
  Adjacency dependents;
  Adjacency dependencies;
  for (const WorkEdge& edge : edges) {
    if (!edge.required) continue;
    dependents[edge.to_key].push_back(edge.from_key);
    dependencies[edge.from_key].push_back(edge.to_key);
  }

  KeySet selection;
  if (request.roots.empty()) {
    for (const auto& [key, item] : index) selection.insert(key);
  }
  for (const std::string& root : request.roots) {
    // An unknown root fails the call, whereas an unknown dependency target is only listed in the
    // report.
    if (!index.contains(root)) return core::fail(core::Error::not_found("work " + root));
    selection.insert(root);
  }
  // The order matters: `affected` is copied between the closures, so it holds the roots and their
  // dependents only. If B requires A and C, root A gives affected A, B and selection A, B, C;
  // other work that requires C is not drawn in.
  close_over(selection, dependents);
  Json affected = Json::array();
  for (const std::string& key : selection) affected.push_back(key);
  close_over(selection, dependencies);
  // Checked before the readiness reads, which cost one call per node. Required keys without work
  // count towards the size too.
  if (selection.size() > request.limit)
    return core::fail(core::Error::budget_exceeded(selection.size(), request.limit));

  // One reading of the clock serves all nodes, so their readiness is judged at the same moment.
  KIV_TRY_ASSIGN(const int64_t evaluated_at, clock());
  Json nodes = Json::array();
  Json sources = Json::object();
  for (const std::string& key : selection) {
    auto found = index.find(key);
    // The dependency closure can bring in keys that no work item holds; they get no node.
    if (found == index.end()) continue;
    const ProjectedWorkItem& item = *found->second;
    KIV_TRY_ASSIGN(store::work::WorkReadiness readiness,
                   store::work::evaluate_work_readiness(store, project.id, key, branch_id, evaluated_at));
    nodes.push_back(node_value(item, readiness));
    sources[item.source->id] = item.source->fingerprint;
  }

  Json edge_list = Json::array();
  KeySet missing;
  std::vector<std::string_view> node_keys;
  std::vector<DependencyLink> links;
  for (const WorkEdge& edge : edges) {
    // Optional edges are listed too, though the closures ignore them, so an edge may point to a
    // key outside the nodes.
    if (!selection.contains(edge.from_key)) continue;
    edge_list.push_back(edge_value(edge));
    if (edge.required && !index.contains(edge.to_key)) missing.insert(edge.to_key);
    links.push_back({edge.from_key, edge.to_key, edge.required});
  }
  // The map restricted to the node set: the entries of node keys, each with its whole set.
  for (const std::string& key : selection)
    if (index.contains(key)) node_keys.push_back(key);
  const std::vector<std::string> cycle = find_dependency_cycle(required_dependency_map(node_keys, links));

  // Taken before the edges, nodes and sources are moved into the report.
  const std::string fingerprint = graph_fingerprint(edge_list, nodes, sources);
  Json roots = Json::array();
  for (const std::string& root : request.roots) roots.push_back(root);
  // A selection over the limit has already failed, so a report is not a truncated one.
  // `graph_valid` speaks for the selection alone and does not depend on readiness.
  return Json{{"affected", std::move(affected)},
              {"branch", branch_id ? Json(*branch_id) : Json(nullptr)},
              {"complete", true},
              {"cycle", cycle},
              {"edges", std::move(edge_list)},
              {"evaluated_at", evaluated_at},
              {"execution_admitted", false},
              {"graph_fingerprint", fingerprint},
              {"graph_valid", missing.empty() && cycle.empty()},
              {"missing_required", Json(std::vector<std::string>(missing.begin(), missing.end()))},
              {"next_action", kGraphNextAction},
              {"nodes", std::move(nodes)},
              {"ok", true},
              {"project_revision", project.project_revision},
              {"roots", std::move(roots)},
              {"sources", std::move(sources)}};
}

core::Result<Json> graph_work(const OpenedRead& read, const WorkGraphInput& input) {
  return evaluate_work_graph(read.store, read.root, {input.root, input.branch, input.limit});
}

}  // namespace kiv::runtime::work_graph
