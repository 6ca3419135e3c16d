/*
 * These tests run the graph evaluation end to end on ledgers written as YAML item lists, and call
 * the dependency map and the cycle search directly on small inputs built in place. The fixture
 * evaluates with a fixed clock, so a view depends on the ledger, the request and the recorded
 * claims, not on when the test runs. A test writes a ledger, asks for a graph and checks parts of
 * the JSON view. Where it writes a second ledger, the next graph must reflect that one.
 */
#include "runtime/work_graph/work_graph.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hash.hpp"
#include "runtime/testing/graph_project.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::runtime::work_graph {
namespace {

using core::Json;

class WorkGraphTest : public testing::GraphProject {
 protected:
  core::Result<Json> graph(WorkGraphRequest request, int64_t now = 1700000000000) {
    return evaluate_work_graph(project.store, project.root(), request, core::fixed_clock(now));
  }
  // For tests that expect success: a failure is recorded with its error text and a default Json
  // comes back. EXPECT is used because gtest's ASSERT macros need a function returning void.
  Json graphed(WorkGraphRequest request, int64_t now = 1700000000000) {
    auto g = graph(std::move(request), now);
    EXPECT_TRUE(g) << g.error().display();
    return g ? *g : Json();
  }
  static std::vector<std::string> node_keys(const Json& view) {
    std::vector<std::string> keys;
    for (const Json& node : view["nodes"]) keys.push_back(node["key"]);
    return keys;
  }
};

TEST(WorkGraphRequestTest, OutOfBoundsRequestsAreRefusedBeforeAnyRead) {
  struct Case {
    uint64_t limit;
    size_t roots;
  };
  // Each case breaks one bound and keeps the other: 0 and 1001 lie just outside 1..1000 with a
  // single root, and 101 roots come with the valid limit 10.
  const Case cases[] = {{0, 1}, {1001, 1}, {10, 101}};
  auto store = store::opening::open_blank_memory_store();
  ASSERT_TRUE(store) << store.error().display();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // The root names no project: a read would fail otherwise.
    auto refused = evaluate_work_graph(*store, "/nonexistent/project",
                                       {.roots = std::vector<std::string>(c.roots, "A"), .limit = c.limit});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, core::ErrorKind::InvalidInput);
    // The text is spelled out rather than taken from kGraphBoundsRule, so a change to that
    // constant has to be made here as well.
    EXPECT_EQ(refused.error().text, "graph limit must be 1..1000 and roots at most 100");
  }
}

TEST_F(WorkGraphTest, RootsSelectTheirDependentsThenEveryRequiredDependency) {
  write_ledgers(
      "  - {id: A, title: A, status: ready, depends_on: [B]}\n"
      "  - {id: B, title: B, status: ready, depends_on: [C, {id: E, required: false}]}\n"
      "  - {id: C, title: C, status: completed}\n"
      "  - {id: D, title: D, status: ready}\n"
      "  - {id: E, title: E, status: ready}\n");
  // Root B pulls in A, which requires it, and then C, which it requires. D has no link to B, and E
  // hangs on an optional edge, so neither becomes a node. The repeated root is echoed twice in
  // `roots` but appears once in `affected`.
  const Json view = graphed({.roots = {"B", "B"}, .limit = 10});
  EXPECT_EQ(view["roots"], Json({"B", "B"}));
  EXPECT_EQ(view["affected"], Json({"A", "B"}));
  EXPECT_EQ(node_keys(view), (std::vector<std::string>{"A", "B", "C"}));
  // The optional edge is listed but never followed.
  ASSERT_EQ(view["edges"].size(), 3u);
  // The edges are A to B, B to C and B to E. The last is listed although E has no node, so a
  // reader of `edges` must not assume that each `to` is found in `nodes`.
  EXPECT_EQ(view["edges"][2]["to"], "E");
  EXPECT_EQ(view["edges"][2]["required"], false);
  EXPECT_EQ(view["cycle"], Json::array());
  EXPECT_EQ(view["graph_valid"], true);
  EXPECT_EQ(view["branch"], nullptr);
  EXPECT_EQ(view["evaluated_at"], 1700000000000);
  EXPECT_EQ(view["nodes"][2]["ready"], false);  // C is completed, so not selectable
  ASSERT_FALSE(view["nodes"][2]["diagnostics"].empty());
  EXPECT_EQ(view["nodes"][2]["diagnostics"][0]["work_item_key"], "C");
  EXPECT_EQ(view["sources"].size(), 1u);

  // Without roots each item counts as affected, D and E included, while `roots` stays empty
  // because it echoes the request and not the resolved selection.
  const Json all = graphed({.limit = 10});
  EXPECT_EQ(all["roots"], Json::array());
  EXPECT_EQ(all["affected"], Json({"A", "B", "C", "D", "E"}));

  // A exists and Z does not: one unknown root fails the request as a whole instead of giving a
  // graph for the known ones.
  auto unknown = graph({.roots = {"A", "Z"}, .limit = 10});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "not found: work Z");
}

TEST_F(WorkGraphTest, CyclesAndDanglingRequiredKeysInvalidateTheGraph) {
  struct Case {
    const char* name;
    const char* ledger;
    std::vector<std::string> cycle;
    std::vector<std::string> missing;
    std::vector<std::string> nodes;
  };
  // The first two ledgers are invalid through a cycle and have nothing missing. The third is
  // invalid through X alone: the optional Y names no item either, yet it is not reported as
  // missing.
  const Case cases[] = {
      {"mutual",
       "  - {id: A, title: A, status: ready, depends_on: [B]}\n"
       "  - {id: B, title: B, status: ready, depends_on: [A]}\n",
       {"A", "B", "A"},
       {},
       {"A", "B"}},
      {"self", "  - {id: A, title: A, status: ready, depends_on: [A]}\n", {"A", "A"}, {}, {"A"}},
      {"dangling",
       "  - {id: A, title: A, status: ready, depends_on: [X, {id: Y, required: false}]}\n",
       {},
       {"X"},
       {"A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_ledgers(c.ledger);
    const Json view = graphed({.roots = {"A"}, .limit = 10});
    EXPECT_EQ(view["cycle"], Json(c.cycle));
    EXPECT_EQ(view["missing_required"], Json(c.missing));
    EXPECT_EQ(view["graph_valid"], false);
    // In the mutual case B is both a dependent and a dependency of A, and still gets a single
    // node.
    EXPECT_EQ(node_keys(view), c.nodes);
  }
}

TEST_F(WorkGraphTest, DanglingKeysCountAgainstTheLimitButGetNoNode) {
  std::string ledger;
  for (int i = 0; i < 9; ++i) ledger += "  - {id: W-" + std::to_string(i) + ", title: T, status: ready}\n";
  write_ledgers(ledger + "  - {id: W-9, title: T, status: ready}\n");
  // Ten items at limit 10 pass, so the limit itself is still allowed.
  EXPECT_EQ(graphed({.limit = 10})["nodes"].size(), 10u);

  write_ledgers(ledger + "  - {id: W-9, title: T, status: ready, depends_on: [X]}\n");
  auto over = graph({.limit = 10});
  ASSERT_FALSE(over);
  // Ten items and the dangling X make 11, one more than the budget. The error gives the size
  // needed, and the next request uses it as its limit.
  EXPECT_EQ(over.error().display(), "context budget exceeded: required 11, budget 10");
  EXPECT_EQ(graphed({.limit = 11})["nodes"].size(), 10u);
}

TEST_F(WorkGraphTest, FingerprintFollowsShapeNotClaimsOrTime) {
  const std::string ledger =
      "  - {id: A, title: A, status: ready, paths: [src/a.cpp], depends_on: [B]}\n"
      "  - {id: B, title: B, status: ready}\n";
  write_ledgers(ledger);
  const std::string before = graphed({.limit = 10})["graph_fingerprint"];
  EXPECT_TRUE(core::hash::is_sha256_fingerprint(before));

  start_session("B", /*claim=*/true);
  // The claim on B and a clock 100,000,000,000 ms later are applied together, so the equal
  // fingerprint below covers both. The claim count first proves that the view did see the claim; B
  // is at index 1, after A.
  const Json claimed = graphed({.limit = 10}, 1800000000000);
  EXPECT_EQ(claimed["nodes"][1]["active_claims"].size(), 1u);
  EXPECT_EQ(claimed["graph_fingerprint"], before);

  // Keys, statuses and edges stay as they were and only A's path changes, so the fingerprint has
  // to cover more than the dependency structure.
  write_ledgers(
      "  - {id: A, title: A, status: ready, paths: [src/b.cpp], depends_on: [B]}\n"
      "  - {id: B, title: B, status: ready}\n");
  EXPECT_NE(graphed({.limit = 10})["graph_fingerprint"], before);
}

TEST(DependencyCycleTest, FirstCycleOfTheAscendingSearch) {
  struct Case {
    RequiredDependencyMap map;
    std::vector<std::string> cycle;
  };
  // In the third case the search starts at A and walks to B and C, where B is already on the path.
  // The result starts at B, not at A, because A only leads into the cycle.
  const Case cases[] = {
      {{{"A", {"B"}}, {"B", {"C"}}, {"C", {}}}, {}},
      {{{"A", {"A"}}}, {"A", "A"}},
      {{{"A", {"B"}}, {"B", {"C"}}, {"C", {"B"}}}, {"B", "C", "B"}},
      // A key the map does not hold ends the path.
      {{{"A", {"X"}}, {"B", {"A"}}}, {}},
      // Two cycles: the one the search meets first.
      {{{"A", {"B"}}, {"B", {"A"}}, {"C", {"D"}}, {"D", {"C"}}}, {"A", "B", "A"}},
      // A done key is not walked again.
      {{{"A", {"C"}}, {"B", {"C"}}, {"C", {}}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(find_dependency_cycle(c.map), c.cycle);
}

TEST(DependencyMapTest, OnlyRequiredEdgesEnterAndEveryWorkKeyHasAnEntry) {
  const std::vector<std::string_view> keys = {"A", "B"};
  const std::vector<DependencyLink> links = {{"A", "B", true}, {"A", "C", false}, {"X", "A", true}};
  // X is not among the work keys but gets an entry through its required edge to A. B has no
  // outgoing edge and keeps an empty set, and C, named only by an optional edge, appears nowhere.
  EXPECT_EQ(required_dependency_map(keys, links),
            (RequiredDependencyMap{{"A", {"B"}}, {"B", {}}, {"X", {"A"}}}));
}

}  // namespace
}  // namespace kiv::runtime::work_graph
