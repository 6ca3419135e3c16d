/*
 * Writes edge, source and claim rows with raw SQL, then checks what the store's read functions
 * return for them. The edge tests mix rows that must be listed with rows a filter must drop, and
 * insert them out of key order so that the sorting shows. Expectations name rows by short tags,
 * which tid turns into the stored ids. The claim test replaces the claim before each further
 * check, and the last test judges plain blocker values without a store.
 */
#include "store/work/work_edges.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/testing/store_fixture.hpp"
#include "store/work/project_edges.hpp"

namespace kiv::store::work {
namespace {

class WorkReadsTest : public testing::ProjectStoreTest {};

// Inserted as E3, E2, E1, the dependencies must come back by source key and then target key: a to
// y, a to z, b to a. E4 drops out through its source OLD, E5 through its active flag of 0, and E6
// belongs to the goal listing because its relation is supports.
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
    // The reference goes in as an argument, so fmt does not read the braces of its JSON as
    // placeholders.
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
  // Reaching the pointer as a field shows that the stored JSON text was decoded for the listed
  // edge.
  EXPECT_EQ((*deps)[0].source_ref.pointer, "/a");
  auto goals = list_goal_support_edges(store_, p_);
  ASSERT_TRUE(goals);
  ASSERT_EQ(goals->size(), 1u);
  EXPECT_EQ((*goals)[0].to_key, "g");
  // An unknown project is an error that names the id, not an empty list, so a caller can tell it
  // from a project without edges.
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
  // Key b has one edge, the dependency E3, so its goal listing succeeds and is empty.
  EXPECT_TRUE(list_goal_support_edges_from(store_, p_, "b")->empty());
  EXPECT_EQ(list_dependency_edges_from(store_, tid("P9"), "a").error().text, "project " + tid("P9"));
}

// One read of the project's active edges holds what each reader's own query
// selects: every active edge of the project in row order, whatever its
// source, with its source's state and, for a required dependency only, its
// reference's text; the goal-support heads are those the listing gives.
TEST_F(WorkReadsTest, TheProjectsEdgesReadOnceHoldWhatEachReaderSelects) {
  // The second project needs its own source and edge: E9 also starts at key a, so it would show up
  // below if the read did not filter by project.
  const std::string other = add_project("P2");
  raw_exec(
      fmt::format("INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,freshness,active) "
                  "VALUES('{}','{}','work','primary','o.md','markdown','a','fresh',1)",
                  tid("SRC2"), other));
  // Here the JSON is itself the format string, so its literal braces are doubled. Each row later
  // passes its tag as the pointer, which makes the reference texts differ and lets the check on E3
  // prove that a row carries its own text.
  const auto ref = [](std::string_view pointer) {
    return fmt::format(
        R"({{"source_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","locator":"w.md","source_revision":1,)"
        R"("source_fingerprint":"sha256:x","pointer":"{}","start_line":null,"end_line":null}})",
        pointer);
  };
  struct Row {
    const char* tag;
    const char* from_kind;
    const char* from;
    const char* relation;
    const char* to_kind;
    const char* to;
    int required;
    const char* source;
    int active;
  };
  // Out of key order, two sources declaring one goal link, and rows no reader selects.
  const Row rows[] = {
      {"E7", "work_item", "b", "supports", "goal", "g", 1, "SRC", 1},
      {"E3", "work_item", "b", "depends_on", "work_item", "a", 1, "SRC", 1},
      {"E2", "work_item", "a", "depends_on", "work_item", "z", 0, "SRC", 1},
      {"E6", "work_item", "a", "supports", "goal", "g", 1, "OLD", 1},
      {"E5", "work_item", "a", "depends_on", "work_item", "d", 1, "SRC", 0},
      {"E1", "work_item", "a", "supports", "goal", "g", 1, "SRC", 1},
      {"E4", "goal", "g", "supports", "goal", "h", 1, "SRC", 1},
      {"E8", "work_item", "a", "supports", "goal", "f", 0, "SRC", 1},
  };
  for (const auto& r : rows)
    raw_exec(fmt::format(
        "INSERT INTO edges(id,project_id,from_kind,from_key,relation,to_kind,to_key,required,source_id,"
        "source_ref_json,source_revision,revision,active) "
        "VALUES('{}','{}','{}','{}','{}','{}','{}',{},'{}','{}',"
        "1,3,{})",
        tid(r.tag), p_, r.from_kind, r.from, r.relation, r.to_kind, r.to, r.required, tid(r.source),
        ref(r.tag), r.active));
  raw_exec(fmt::format(
      "INSERT INTO edges(id,project_id,from_kind,from_key,relation,to_kind,to_key,required,source_id,"
      "source_ref_json,source_revision,revision) "
      "VALUES('{}','{}','work_item','a','depends_on','work_item','b',"
      "1,'{}','{}',1,1)",
      tid("E9"), other, tid("SRC2"), ref("E9")));

  auto read = ProjectEdges::read(store_.connection, p_);
  ASSERT_TRUE(read) << read.error().display();
  // The reference points into the object that read owns, so read must stay alive while edges is
  // used.
  const ProjectEdges& edges = **read;
  ASSERT_TRUE(edges.regular());
  std::vector<std::string> ids;
  for (size_t i = 0; i < edges.size(); ++i) ids.emplace_back(edges.row(i).id);
  // This is the insertion order without E5, which is inactive, and without E9 of the other
  // project. E6 stays although its source is OLD, because this read reports the source's state
  // instead of filtering on it.
  EXPECT_EQ(ids, (std::vector<std::string>{tid("E7"), tid("E3"), tid("E2"), tid("E6"), tid("E1"), tid("E4"),
                                           tid("E8")}));
  // Index 1 is E3, the one listed row that is both a dependency and required.
  const ProjectEdges::Row dependency = edges.row(1);
  EXPECT_EQ(dependency.from_kind, "work_item");
  EXPECT_EQ(dependency.from_key, "b");
  EXPECT_EQ(dependency.relation, "depends_on");
  EXPECT_EQ(dependency.to_key, "a");
  EXPECT_TRUE(dependency.required);
  EXPECT_EQ(dependency.revision, 3u);
  EXPECT_EQ(dependency.source_id, tid("SRC"));
  EXPECT_EQ(dependency.source, ProjectEdges::SourceState::Active);
  EXPECT_TRUE(ProjectEdges::is_required_dependency(dependency));
  EXPECT_EQ(dependency.source_ref, ref("E3"));
  EXPECT_EQ(edges.row(3).source, ProjectEdges::SourceState::Inactive);
  // The other six rows carry no reference text: E2 is a dependency with required 0, and the rest
  // are supports edges.
  for (size_t i : {0u, 2u, 3u, 4u, 5u, 6u}) EXPECT_TRUE(edges.row(i).source_ref.empty()) << ids[i];

  auto listed = list_goal_support_edges(store_, p_);
  ASSERT_TRUE(listed) << listed.error().display();
  // Builds heads from the full edges so that the comparisons below cover the head part alone.
  // Three of the five supports rows remain, E1, E7 and E8: E6 has the inactive source and E4
  // starts at a goal.
  const std::vector<WorkEdgeHead> expected(listed->begin(), listed->end());
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(edges.goal_support_heads(), expected);
  // The heads must be the same whether they come from edges already read or, with a null pointer,
  // from the function's own query.
  auto shared = list_goal_support_heads(store_, p_, &edges);
  ASSERT_TRUE(shared) << shared.error().display();
  EXPECT_EQ(*shared, expected);
  auto own = list_goal_support_heads(store_, p_, nullptr);
  ASSERT_TRUE(own) << own.error().display();
  EXPECT_EQ(*own, expected);

  // A row no projection writes leaves every reader to its own query, which names it.
  raw_exec(fmt::format("UPDATE edges SET id='{}' WHERE id='{}'", std::string(26, 'Z'), tid("E7")));
  auto irregular = ProjectEdges::read(store_.connection, p_);
  ASSERT_TRUE(irregular) << irregular.error().display();
  // The read itself succeeds but holds no rows, so a caller has to ask regular() before it takes a
  // size of 0 to mean a project without edges.
  EXPECT_FALSE((*irregular)->regular());
  EXPECT_EQ((*irregular)->size(), 0u);
  auto refused = list_goal_support_heads(store_, p_, irregular->get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), list_goal_support_edges(store_, p_).error().display());
}

TEST_F(WorkReadsTest, OccupancyFollowsActiveUnexpiredClaims) {
  // Clears the table first, so one claim exists after each call. The lambda takes released before
  // expires while the SQL lists expires_at first, and both are spliced in unquoted so that NULL
  // and numbers work as SQL literals.
  auto claim = [&](const char* tag, const char* status, const char* released, const char* expires) {
    raw_exec(fmt::format(
        "DELETE FROM claims; INSERT INTO claims(id,project_id,work_item_id,session_id,agent_id,"
        "status,acquired_at,expires_at,released_at,revision) VALUES('{}','{}','{}','{}','a','{}',0,"
        "{},{},1)",
        tid(tag), p_, tid("W1"), tid("S1"), status, expires, released));
  };
  EXPECT_TRUE(ensure_work_unoccupied(store_, p_, tid("W1")));
  // An active claim with no expiry time holds the item.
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
  // A released claim does not hold the item even though it has no expiry.
  claim("K3", "released", "5", "NULL");
  EXPECT_TRUE(ensure_work_unoccupied(store_, p_, tid("W1")));
  EXPECT_EQ(ensure_work_unoccupied(store_, tid("P9"), tid("W1")).error().kind, core::ErrorKind::NotFound);
}

// The flag allow_own lifts an active_blocker of the item W1 itself, but not one raised for DEP,
// nor a stale source. A claim or an unselectable status does not gate in the cases here.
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
