#include "store/work/dependency_graph.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/testing/projected_rows.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::work {
namespace {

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

  auto graph = load_graph_in_transaction(store_, p_, "W1", true);
  ASSERT_TRUE(graph) << graph.error().display();
  EXPECT_TRUE(store_.connection.autocommit());
  EXPECT_EQ(graph->root_key, "W1");
  EXPECT_EQ(node_keys(*graph), (std::vector<std::string>{"W2", "W3"}));
  EXPECT_EQ(graph->missing_keys, std::vector<std::string>{"GONE"});
  EXPECT_EQ(graph->cycle_keys, (std::vector<std::string>{"W2", "W3"}));
  EXPECT_EQ(graph->read_revision, 20u);
  std::vector<std::string> edges;
  for (const auto& e : graph->edges) edges.push_back(e.edge.from_key + ">" + e.edge.to_key);
  EXPECT_EQ(edges, (std::vector<std::string>{"W1>W2", "W2>GONE", "W2>W3", "W3>W2"}));
  EXPECT_EQ(graph->edges[0].source.id, tid("SRC"));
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
  raw_exec(fmt::format("UPDATE edges SET source_ref_json='7' WHERE id='{}'", tid("E1")));
  auto bad = load_graph_in_transaction(store_, p_, "W1", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, core::ErrorKind::Storage);
  EXPECT_TRUE(store_.connection.autocommit());
}

TEST_F(DependencyGraphTest, VisibilityKeepsVisibleEdgesToVisibleItems) {
  edge("E1", "W1", "W2");
  edge("E2", "W1", "W3");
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
  raw_exec(
      fmt::format("PRAGMA ignore_check_constraints=1; UPDATE edges SET required=2 WHERE id='{}'", tid("E1")));
  auto edges = list_dependency_edges(store_, p_);
  ASSERT_TRUE(edges) << edges.error().text;
  ASSERT_EQ(edges->size(), 1u);
  EXPECT_TRUE((*edges)[0].required);
}

}  // namespace
}  // namespace kiv::store::work
