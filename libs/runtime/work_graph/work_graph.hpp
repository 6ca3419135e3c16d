// The work graph of a selection of work items: what depends on them, what
// they need, whether every required dependency names existing work, whether
// the required dependencies form a cycle, and how ready each item is now.
// Read-only: it writes nothing, takes no lock and never admits execution. The
// required dependency map and the cycle search also serve the check of a
// candidate ledger before it is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/time.hpp"
#include "runtime/opened_read.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::work_graph {

inline constexpr uint64_t kMaxGraphLimit = 1000;
inline constexpr size_t kMaxGraphRoots = 100;
inline constexpr std::string_view kGraphBoundsRule = "graph limit must be 1..1000 and roots at most 100";
inline constexpr std::string_view kGraphNextAction =
    "Use readiness, then consume context and acquire a claim before dispatch. Recheck after any source or "
    "revision change; the host owns concurrency and resource conflicts.";

inline constexpr uint64_t kDefaultGraphLimit = 100;

// What `work graph` is asked: the graph from the given roots (none: every work item).
struct WorkGraphInput {
  std::vector<std::string> root;
  std::optional<std::string> branch;
  uint64_t limit = kDefaultGraphLimit;
  bool operator==(const WorkGraphInput&) const = default;
};

struct WorkGraphRequest {
  std::vector<std::string> roots;     // external keys, echoed in request order
  std::optional<std::string> branch;  // name or id; none: the project's current branch
  uint64_t limit = 0;                 // largest allowed node count, 1..1000
  bool operator==(const WorkGraphRequest&) const = default;
};

// Each key to the keys it requires, ascending.
using RequiredDependencyMap = std::map<std::string, std::set<std::string>>;

// The fields of a dependency edge the graph reads.
struct DependencyLink {
  std::string_view from_key;
  std::string_view to_key;
  bool required = false;
};

// An entry, possibly empty, for every key of `work_keys`, and for every
// required edge its `to_key` under its `from_key` (created when absent).
// Edges that are not required never enter.
RequiredDependencyMap required_dependency_map(std::span<const std::string_view> work_keys,
                                              std::span<const DependencyLink> edges);

// The first required-dependency cycle a depth-first search meets, taking
// start keys and neighbours in ascending order: the keys along it with the
// first repeated at the end (a self-dependency of K gives K, K); empty when
// there is none. Keys the map does not hold end a path.
std::vector<std::string> find_dependency_cycle(const RequiredDependencyMap& map);

// The graph view, keys in byte order: affected, branch, complete, cycle,
// edges, evaluated_at, execution_admitted, graph_fingerprint, graph_valid,
// missing_required, next_action, nodes, ok, project_revision, roots, sources.
// InvalidInput before any read for a limit outside 1..1000 or more than 100
// roots; NotFound "work K" for a root that is no work item; BudgetExceeded
// when the node set (dangling keys included) outgrows the limit.
core::Result<core::Json> evaluate_work_graph(store::opening::StoreHandle& store,
                                             const std::filesystem::path& project_root,
                                             const WorkGraphRequest& request,
                                             const core::Clock& clock = core::system_clock());

// The graph `input` asks for, on the read.
core::Result<core::Json> graph_work(const OpenedRead& read, const WorkGraphInput& input);

}  // namespace kiv::runtime::work_graph

namespace kiv::core::codec {
KIV_RECORD(runtime::work_graph::WorkGraphInput);
KIV_RECORD(runtime::work_graph::WorkGraphRequest);
}  // namespace kiv::core::codec
