#include "store/work/work_edges.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/testing/store_fixture.hpp"

namespace kiv::store::work {
namespace {

class WorkReadsTest : public testing::ProjectStoreTest {};

TEST_F(WorkReadsTest, EdgesOfActiveSourcesInKeyOrder) {
  const std::string ref =
      R"({"source_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","locator":"w.md","source_revision":1,)"
      R"("source_fingerprint":"sha256:x","pointer":"/a","start_line":null,"end_line":null})";
  struct Row {
    const char* tag;
    const char* from;
    const char* to;
    const char* to_kind;
    const char* relation;
    const char* source;
    int active;
  };
  const Row rows[] = {
      {"E3", "b", "a", "work_item", "depends_on", "SRC", 1},
      {"E2", "a", "z", "work_item", "depends_on", "SRC", 1},
      {"E1", "a", "y", "work_item", "depends_on", "SRC", 1},
      {"E4", "a", "c", "work_item", "depends_on", "OLD", 1},
      {"E5", "a", "d", "work_item", "depends_on", "SRC", 0},
      {"E6", "a", "g", "goal", "supports", "SRC", 1},
  };
  for (const auto& r : rows) {
    raw_exec(
        fmt::format("INSERT INTO edges(id,project_id,from_kind,from_key,relation,to_kind,to_key,source_id,"
                    "source_ref_json,source_revision,revision,active) VALUES('{}','{}','work_item','{}','{}',"
                    "'{}','{}','{}','{}',1,1,{})",
                    tid(r.tag), p_, r.from, r.relation, r.to_kind, r.to, tid(r.source), ref, r.active));
  }
  auto deps = list_dependency_edges(store_, p_);
  ASSERT_TRUE(deps) << deps.error().text;
  std::vector<std::string> ids;
  for (const auto& e : *deps) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{tid("E1"), tid("E2"), tid("E3")}));
  EXPECT_EQ((*deps)[0].source_ref.pointer, "/a");
  auto goals = list_goal_support_edges(store_, p_);
  ASSERT_TRUE(goals);
  ASSERT_EQ(goals->size(), 1u);
  EXPECT_EQ((*goals)[0].to_key, "g");
  EXPECT_EQ(list_goal_support_edges(store_, tid("P9")).error().text, "project " + tid("P9"));

  // The keyed listings keep the same filters and order, for the one key only.
  auto from_a = list_dependency_edges_from(store_, p_, "a");
  ASSERT_TRUE(from_a) << from_a.error().text;
  ids.clear();
  for (const auto& e : *from_a) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{tid("E1"), tid("E2")}));
  auto goals_of_a = list_goal_support_edges_from(store_, p_, "a");
  ASSERT_TRUE(goals_of_a);
  ASSERT_EQ(goals_of_a->size(), 1u);
  EXPECT_EQ((*goals_of_a)[0].id, tid("E6"));
  EXPECT_TRUE(list_goal_support_edges_from(store_, p_, "b")->empty());
  EXPECT_EQ(list_dependency_edges_from(store_, tid("P9"), "a").error().text, "project " + tid("P9"));
}

TEST_F(WorkReadsTest, OccupancyFollowsActiveUnexpiredClaims) {
  auto claim = [&](const char* tag, const char* status, const char* released, const char* expires) {
    raw_exec(fmt::format(
        "DELETE FROM claims; INSERT INTO claims(id,project_id,work_item_id,session_id,agent_id,"
        "status,acquired_at,expires_at,released_at,revision) VALUES('{}','{}','{}','{}','a','{}',0,"
        "{},{},1)",
        tid(tag), p_, tid("W1"), tid("S1"), status, expires, released));
  };
  EXPECT_TRUE(ensure_work_unoccupied(store_, p_, tid("W1")));
  claim("K1", "active", "NULL", "NULL");
  auto held = ensure_work_unoccupied(store_, p_, tid("W1"));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, core::ErrorKind::ClaimConflict);
  EXPECT_EQ(
      held.error().text,
      "the work item is claimed: release the claim (kiv session end closes its session and releases it) "
      "before changing its planning contract or archive state");
  claim("K2", "active", "NULL", "1");  // expired long ago
  EXPECT_TRUE(ensure_work_unoccupied(store_, p_, tid("W1")));
  claim("K3", "released", "5", "NULL");
  EXPECT_TRUE(ensure_work_unoccupied(store_, p_, tid("W1")));
  EXPECT_EQ(ensure_work_unoccupied(store_, tid("P9"), tid("W1")).error().kind, core::ErrorKind::NotFound);
}

TEST(GatingBlockerTest, OnlyRealObstaclesGate) {
  struct Case {
    WorkBlocker blocker;
    bool allow_own;
    bool gates;
  };
  const Case cases[] = {
      {{"active_claim", "W1", ""}, false, false},         {{"status_not_selectable", "W1", ""}, false, false},
      {{"active_blocker", "W1", "waiting"}, false, true}, {{"active_blocker", "W1", "waiting"}, true, false},
      {{"active_blocker", "DEP", "waiting"}, true, true}, {{"source_not_fresh", "W1", ""}, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_gating_blocker(c.blocker, "W1", c.allow_own), c.gates) << c.blocker.code;
  }
}

}  // namespace
}  // namespace kiv::store::work
