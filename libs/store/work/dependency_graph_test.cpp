/*
 * Builds small dependency graphs in a store fixture and compares what the loaders return with
 * expected keys and edges. The graph tests insert rows with raw SQL, so they can also store values
 * a reader has to refuse or interpret, then read them back through the public functions. The
 * shapes tests hold load_dependency_graph to a recursive SQL query over the same rows, with and
 * without the visibility filter. The tests on cycles and on pooled lists need no store: they work
 * on literal successor lists and strings.
 */
#include "store/work/dependency_graph.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "store/projection/projected_query.hpp"
#include "store/records/listing_rows.hpp"
#include "store/testing/projected_rows.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::work {
namespace {

// Gives each test the work items W1 to W4 and no edges between them; a test adds the edges it
// needs before it loads a graph.
class DependencyGraphTest : public testing::ProjectStoreTest {
 protected:
  void SetUp() override {
    ProjectStoreTest::SetUp();
    for (const char* key : {"W1", "W2", "W3", "W4"}) item(key);
  }
  void item(const char* key) {
    raw_exec(testing::insert_work_item_sql(p_, tid(key), key, tid("SRC"),
                                           testing::work_item_payload(tid(key), key, tid("SRC"))));
  }
  // The source reference is the same literal for each edge, whichever `source` is passed: the
  // source column decides whether an edge counts, while the reference only has to decode. The
  // active flag is left to the table's default. A target key needs no work item behind it, which
  // is how the tests make missing keys.
  void edge(const char* tag, const char* from, const char* to, int required = 1, const char* source = "SRC") {
    raw_exec(fmt::format(
        "INSERT INTO edges(id,project_id,from_kind,from_key,relation,to_kind,to_key,required,source_id,"
        "source_ref_json,source_revision,revision) "
        "VALUES('{}','{}','work_item','{}','depends_on','work_item',"
        "'{}',{},'{}','{}',1,1)",
        tid(tag), p_, from, to, required, tid(source),
        R"({"source_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","locator":"w.md","source_revision":1,)"
        R"("source_fingerprint":"f"})"));
  }
  // Keeps the order of the graph's nodes, so comparing the result with a literal list checks the
  // ordering by key as well as the members.
  static std::vector<std::string> node_keys(const DependencyGraph& graph) {
    std::vector<std::string> out;
    for (const auto& node : graph.nodes) out.push_back(node.record.meta.external_key);
    return out;
  }
};

TEST_F(DependencyGraphTest, ReachableNodesMissingKeysAndCycles) {
  edge("E1", "W1", "W2");
  edge("E2", "W2", "W3");
  edge("E3", "W3", "W2");            // W2 <-> W3 cycle
  edge("E4", "W2", "GONE");          // no work item holds this key
  edge("E5", "W1", "W4", 0);         // optional
  edge("E6", "W3", "W4", 1, "OLD");  // from a retired source
  edge("E7", "W4", "W1");            // not reachable from W1 along required edges

  // Along required edges W1 reaches W2, then W3 and GONE. W4 stays out because E5 is optional and
  // E6 belongs to a retired source, so E7, though required, is not reached either.
  auto graph = load_graph_in_transaction(store_, p_, "W1", true);
  ASSERT_TRUE(graph) << graph.error().display();
  // The loader opens a read transaction of its own; autocommit being back on shows that it was
  // ended. The failing loads below are held to the same rule.
  EXPECT_TRUE(store_.connection.autocommit());
  EXPECT_EQ(graph->root_key, "W1");
  EXPECT_EQ(node_keys(*graph), (std::vector<std::string>{"W2", "W3"}));
  EXPECT_EQ(graph->missing_keys, std::vector<std::string>{"GONE"});
  EXPECT_EQ(graph->cycle_keys, (std::vector<std::string>{"W2", "W3"}));
  // No revision is passed to load_graph_in_transaction, so this one has to come from the store.
  EXPECT_EQ(graph->read_revision, 20u);
  std::vector<std::string> edges;
  for (const auto& e : graph->edges) edges.push_back(e.edge.from_key + ">" + e.edge.to_key);
  // The order is by from_key and then to_key, so W2>GONE sorts before W2>W3. An edge toward a
  // missing key is still listed.
  EXPECT_EQ(edges, (std::vector<std::string>{"W1>W2", "W2>GONE", "W2>W3", "W3>W2"}));
  EXPECT_EQ(graph->edges[0].source->id, tid("SRC"));
  EXPECT_TRUE(graph->edges[0].edge.required);

  auto all = load_graph_in_transaction(store_, p_, "W1", false);
  ASSERT_TRUE(all);
  EXPECT_EQ(node_keys(*all), (std::vector<std::string>{"W2", "W3", "W4"}));
  // W4 leads back to the root once optional edges count.
  EXPECT_EQ(all->cycle_keys, (std::vector<std::string>{"W1", "W2", "W3", "W4"}));
}

TEST_F(DependencyGraphTest, MissingRootAndBadRowsFail) {
  auto missing = load_graph_in_transaction(store_, p_, "NOPE", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text, "WorkItem NOPE");
  EXPECT_TRUE(store_.connection.autocommit());

  edge("E1", "W1", "W2");
  // The number 7 is valid JSON but no source reference, so the load has to fail as a whole with a
  // Storage error instead of leaving the edge out.
  raw_exec(fmt::format("UPDATE edges SET source_ref_json='7' WHERE id='{}'", tid("E1")));
  auto bad = load_graph_in_transaction(store_, p_, "W1", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, core::ErrorKind::Storage);
  EXPECT_TRUE(store_.connection.autocommit());
}

// Both edges are visible but only W2 is a visible item, so E2 is not followed. W3 then appears
// neither as a node nor as a missing key: a hidden item must not show up as a gap. The root W1 is
// not listed as visible either, and the walk still starts from it.
TEST_F(DependencyGraphTest, VisibilityKeepsVisibleEdgesToVisibleItems) {
  edge("E1", "W1", "W2");
  edge("E2", "W1", "W3");
  // The scoped read is stood up by hand: each row of this temp table names one visible id and the
  // kind of record it belongs to.
  ASSERT_TRUE(store_.connection.exec("CREATE TEMP TABLE kiv_read_visibility(kind TEXT, id TEXT)"));
  ASSERT_TRUE(store_.connection.execute(
      "INSERT INTO temp.kiv_read_visibility VALUES('edges',?1),('edges',?2),('work_items',?3)", tid("E1"),
      tid("E2"), tid("W2")));
  auto graph = load_dependency_graph(store_.connection, p_, "W1", true, 5, true);
  ASSERT_TRUE(graph) << graph.error().display();
  EXPECT_EQ(node_keys(*graph), std::vector<std::string>{"W2"});
  EXPECT_TRUE(graph->missing_keys.empty());
  EXPECT_EQ(graph->edges.size(), 1u);
}

TEST_F(DependencyGraphTest, EdgeFlagIsAnyNonZeroValue) {
  edge("E1", "W1", "W2");
  // The table's check would refuse a 2, so checks are switched off before the update.
  raw_exec(
      fmt::format("PRAGMA ignore_check_constraints=1; UPDATE edges SET required=2 WHERE id='{}'", tid("E1")));
  auto edges = list_dependency_edges(store_, p_);
  ASSERT_TRUE(edges) << edges.error().text;
  ASSERT_EQ(edges->size(), 1u);
  // A stored 2 reads as required here, while ProjectEdges::read takes the same value as a reason
  // to give up on its compact form.
  EXPECT_TRUE((*edges)[0].required);
}

// The graph as one recursive query per answer computes it, to hold the walk to on a fixture with a
// chain, a diamond, cycles, a self edge, missing keys, optional, retired and doubled edges.
class DependencyGraphShapesTest : public DependencyGraphTest {
 protected:
  void SetUp() override {
    DependencyGraphTest::SetUp();
    raw_exec(
        fmt::format("INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,freshness,active) "
                    "VALUES('{}','{}','work','primary','b.md','markdown','a','fresh',1)",
                    tid("SRC2"), p_));
    // Along required edges from W1, the chain A or B, C, D, E, GONE, W4 closes back at W1 through
    // E16, and the loop C, D, E lies inside it. F hangs off E and is on a cycle only through its
    // self edge.
    for (const char* key : {"A", "B", "C", "D", "E", "F"}) item(key);
    edge("E01", "W1", "A");
    edge("E02", "W1", "B");
    edge("E03", "A", "C");
    edge("E04", "B", "C");  // diamond
    edge("E05", "C", "D");
    edge("E06", "C", "D", 1, "SRC2");  // the same pair from a second source
    edge("E07", "D", "E");
    edge("E08", "E", "C");  // C -> D -> E -> C
    edge("E09", "E", "F");
    edge("E10", "F", "F");  // self edge
    edge("E11", "E", "GONE");
    edge("E12", "GONE", "W4");  // the walk goes on from a key no work item holds
    edge("E13", "W1", "W2", 0);
    edge("E14", "W2", "W3");
    edge("E15", "W3", "W4");
    edge("E16", "W4", "W1");
    edge("E17", "D", "W3", 1, "OLD");
    edge("E18", "B", "LOST", 0);
  }

  // One graph reduced to comparable lists. Edges are held by id, not by their keys, so the doubled
  // C to D edges E05 and E06 stay distinct.
  struct Answer {
    std::vector<std::string> nodes, missing, cycles, edges;
    bool operator==(const Answer&) const = default;
  };

  // Starts from any key, even one no work item holds: unlike load_graph_in_transaction,
  // load_dependency_graph is expected to succeed for GONE and NOPE. A failed load is recorded as a
  // test failure and gives an empty answer.
  Answer walked(const std::string& root, bool required_only, bool visibility) {
    auto graph = load_dependency_graph(store_.connection, p_, root, required_only, 1, visibility);
    EXPECT_TRUE(graph) << graph.error().display();
    Answer out;
    if (!graph) return out;
    out.nodes = node_keys(*graph);
    out.missing = graph->missing_keys;
    out.cycles = graph->cycle_keys;
    for (const auto& e : graph->edges) out.edges.push_back(e.edge.id);
    return out;
  }

  // Binds the same three values for each query built below: ?1 the project, ?2 the root key and ?3
  // the required_only flag, which switches the required filter off when it is 0.
  std::vector<std::string> rows(const std::string& sql, const std::string& root, bool required_only) {
    auto stmt = store_.connection.query(sql, p_, root, required_only);
    EXPECT_TRUE(stmt) << stmt.error().display();
    if (!stmt) return {};
    auto out = records::read_text_rows(*stmt);
    EXPECT_TRUE(out) << out.error().display();
    return out ? *out : std::vector<std::string>{};
  }

  // Keeps two edge sets apart. all_edges holds the edges that pass the filters, and deps holds
  // those of them the walk may follow. They differ only under visibility, where an edge toward a
  // hidden or absent item stays in all_edges but leads nowhere.
  Answer recursive(const std::string& root, bool required_only, bool visibility) {
    const std::string edge_filter =
        visibility ? projection::visibility_clause("edges", "e.id") : std::string("1");
    const std::string leads =
        visibility ? fmt::format(
                         "EXISTS(SELECT 1 FROM work_items w JOIN sources ws ON ws.id=w.source_id "
                         "WHERE w.project_id=e.project_id AND w.external_key=e.to_key AND w.active=1 "
                         "AND ws.active=1 AND {})",
                         projection::visibility_clause("work_items", "w.id"))
                   : std::string("1");
    const std::string edges =
        "SELECT e.id,e.project_id,e.from_key,e.to_key FROM edges e JOIN sources s ON s.id=e.source_id WHERE "
        "e.project_id=?1 AND e.active=1 AND s.active=1 AND e.from_kind='work_item' AND "
        "e.to_kind='work_item' AND e.relation='depends_on' AND (?3=0 OR e.required=1) AND " +
        edge_filter;
    // The UNIONs drop rows already produced, which is what ends the recursion on a cyclic graph.
    // paths starts with each edge leaving a reachable key and extends its far end, so a row with
    // origin equal to node means that key gets back to itself. For F the self edge gives (F,F) at
    // once; for C the rows (C,D), (C,E) and (C,C) follow in turn.
    const std::string cte = fmt::format(
        "WITH RECURSIVE all_edges AS ({0}), deps(from_key,to_key) AS (SELECT from_key,to_key FROM "
        "all_edges e WHERE {1}), reachable(key) AS (VALUES(?2) UNION SELECT d.to_key FROM reachable r "
        "JOIN deps d ON d.from_key=r.key), paths(origin,node) AS (SELECT d.from_key,d.to_key FROM "
        "reachable r JOIN deps d ON d.from_key=r.key UNION SELECT p.origin,d.to_key FROM paths p JOIN "
        "deps d ON p.node=d.from_key) ",
        edges, leads);
    Answer out;
    // The root is left out here, as it is from the graph's nodes. Whether a reached key is a node
    // or a missing key depends on whether a projected work item is found for it.
    for (const std::string& key :
         rows(cte + "SELECT key FROM reachable WHERE key<>?2 ORDER BY key", root, required_only)) {
      auto found = projection::find_projected_work_item(store_.connection, p_, key);
      (found ? out.nodes : out.missing).push_back(key);
    }
    out.cycles =
        rows(cte + "SELECT origin FROM paths WHERE origin=node ORDER BY origin", root, required_only);
    // Both ends have to be reachable, but the edge itself need not be one the walk followed, hence
    // all_edges and not deps.
    out.edges = rows(cte +
                         "SELECT id FROM all_edges WHERE from_key IN reachable AND to_key IN reachable "
                         "ORDER BY from_key,to_key,id",
                     root, required_only);
    return out;
  }

  // The roots cover a start inside a cycle, one on a self edge, a key without a work item that
  // still has an outgoing edge (GONE), and a key nothing mentions (NOPE), whose answer is empty.
  void expect_same_answers(bool visibility) {
    for (const char* root : {"W1", "W2", "W4", "A", "B", "C", "E", "F", "GONE", "NOPE"})
      for (bool required_only : {true, false}) {
        SCOPED_TRACE(fmt::format("{} required_only={}", root, required_only));
        Answer want = recursive(root, required_only, visibility);
        EXPECT_EQ(walked(root, required_only, visibility), want);
        // Comparing the two answers alone would also pass if both were wrong in the same way, so
        // one of them is checked against literals.
        if (std::string(root) == "W1" && required_only && !visibility) {
          // The fixture's main shape, spelled out once.
          EXPECT_EQ(want.nodes, (std::vector<std::string>{"A", "B", "C", "D", "E", "F", "W4"}));
          EXPECT_EQ(want.missing, std::vector<std::string>{"GONE"});
          EXPECT_EQ(want.cycles,
                    (std::vector<std::string>{"A", "B", "C", "D", "E", "F", "GONE", "W1", "W4"}));
        }
      }
  }
};

TEST_F(DependencyGraphShapesTest, WalkAnswersAsTheRecursiveQuery) {
  expect_same_answers(false);
}

TEST_F(DependencyGraphShapesTest, ScopedWalkAnswersAsTheRecursiveQuery) {
  ASSERT_TRUE(store_.connection.exec("CREATE TEMP TABLE kiv_read_visibility(kind TEXT, id TEXT)"));
  // The edges left out are E06, E10, E17 and E18, so under this scope F has no self edge and C
  // leads to D only once.
  for (const char* tag :
       {"E01", "E02", "E03", "E04", "E05", "E07", "E08", "E09", "E11", "E12", "E13", "E14", "E15", "E16"})
    ASSERT_TRUE(
        store_.connection.execute("INSERT INTO temp.kiv_read_visibility VALUES('edges',?1)", tid(tag)));
  // W1 and E stay hidden: the walk stops at edges toward them, though such an edge still joins two
  // keys it reaches (E16 toward the root W1, once W4 is reached along optional edges).
  for (const char* key : {"W2", "W3", "W4", "A", "B", "C", "D", "F"})
    ASSERT_TRUE(
        store_.connection.execute("INSERT INTO temp.kiv_read_visibility VALUES('work_items',?1)", tid(key)));
  expect_same_answers(true);
}

// Both forms of the successor lists find the same cycles.
TEST(KeysOnCyclesTest, NestedAndRunFormsAgree) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint32_t>> next;
    std::vector<bool> on_cycle;
  };
  // A key that merely leads into a cycle is not on it: in the self-loop case key 1 points at key 0
  // and stays false. In the case of two joined cycles all four keys are on a cycle, yet they form
  // two components.
  const std::vector<Case> cases = {
      {"no keys", {}, {}},
      {"a chain", {{1}, {2}, {}}, {false, false, false}},
      {"a self-loop", {{0}, {0}}, {true, false}},
      {"a two-cycle with a tail", {{1}, {2}, {1, 3}, {}}, {false, true, true, false}},
      {"two cycles joined one way", {{1}, {0, 2}, {3}, {2}}, {true, true, true, true}},
      {"a diamond", {{1, 2}, {3}, {3}, {}}, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keys_on_cycles(c.next), c.on_cycle) << c.name;
    // Flattens the nested lists into runs. The two-cycle with a tail gives flat 1,2,1,3 and start
    // 0,1,2,4,4: key 2 owns positions 2 and 3, and key 3 has an empty run. With no keys, start is
    // the single entry 0.
    std::vector<uint32_t> start{0};
    std::vector<uint32_t> flat;
    for (const auto& out : c.next) {
      flat.insert(flat.end(), out.begin(), out.end());
      start.push_back(static_cast<uint32_t>(flat.size()));
    }
    EXPECT_EQ(keys_on_cycles(start, flat), c.on_cycle) << c.name;
    // Keys share a component exactly when each reaches the other, and every edge between two
    // components leads to the lower number.
    const KeyComponents components = key_components(start, flat);
    EXPECT_EQ(components.on_cycle, c.on_cycle) << c.name;
    const size_t n = c.next.size();
    // Reachability worked out by a plain search from each key, independent of the component search
    // it is used to check.
    std::vector<std::vector<bool>> reaches(n, std::vector<bool>(n, false));
    for (size_t from = 0; from < n; ++from) {
      std::vector<uint32_t> walk{static_cast<uint32_t>(from)};
      // Each key counts as reaching itself, so the comparison below also holds when a equals b and
      // the key is on no cycle.
      reaches[from][from] = true;
      // `walk` is both the queue and the list of visited keys and grows inside the loop, so it is
      // read by index: a push may move its storage.
      for (size_t i = 0; i < walk.size(); ++i)
        for (uint32_t to : c.next[walk[i]]) {
          if (reaches[from][to]) continue;
          reaches[from][to] = true;
          walk.push_back(to);
        }
    }
    for (size_t a = 0; a < n; ++a) {
      EXPECT_LT(components.component[a], components.count) << c.name;
      for (size_t b = 0; b < n; ++b) {
        EXPECT_EQ(components.component[a] == components.component[b], reaches[a][b] && reaches[b][a])
            << c.name << ": " << a << " " << b;
        // This asks more than the rule for single edges, since a may reach b over several
        // components; the numbers then have to fall at each step between them.
        if (reaches[a][b] && !reaches[b][a]) {
          EXPECT_GT(components.component[a], components.component[b]) << c.name;
        }
      }
    }
  }
}

// A list copied shares its elements; one moved from is left empty.
TEST(PooledListTest, CopiesShareAndMovesEmpty) {
  PooledList<std::string> list(std::vector<std::string>{"a", "b", "c"});
  PooledList<std::string> copy = list;
  PooledList<std::string> moved = std::move(list);
  EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move)
  // Equal iterators mean a loop over the moved-from list runs zero times and reads nothing from
  // the pool it gave up.
  EXPECT_EQ(list.begin(), list.end());
  for (const PooledList<std::string>* kept : {&copy, &moved}) {
    ASSERT_EQ(kept->size(), 3u);
    EXPECT_EQ(std::vector<std::string>(kept->begin(), kept->end()),
              (std::vector<std::string>{"a", "b", "c"}));
  }
  // The target already holds a list, so assignment has to replace its owner, pool, positions and
  // size together; the element read below goes through all of the new ones.
  copy = std::move(moved);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(copy[2], "c");
}

}  // namespace
}  // namespace kiv::store::work
