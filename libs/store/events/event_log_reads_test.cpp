#include "store/events/event_log_reads.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/opening/store_open.hpp"
#include "store/testing/schema_fixtures.hpp"
#include "store/testing/store_fixture.hpp"
#include "store/work/work_edges.hpp"

namespace kiv::store::events {
namespace {

std::string tid(std::string_view tag) { return testing::id26("0" + std::string(tag)); }

class StoreReadsTest : public testing::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    p_ = add_project("P1", 20);
    for (auto [tag, active] : {std::pair{"SRC", 1}, std::pair{"OLD", 0}}) {
      raw_exec(fmt::format("INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,freshness,active) "
                           "VALUES('{}','{}','work','primary','{}.md','markdown','a','fresh',{})",
                           tid(tag), p_, tag, active));
    }
    raw_exec(fmt::format("INSERT INTO work_items(id,project_id,external_key,source_id,source_ref_json,"
                         "source_revision,revision,payload_json,updated_at,raw_status,status) VALUES('{}','{}','W1',"
                         "'{}','{{}}',1,1,'{{}}',0,'ready','ready')",
                         tid("W1"), p_, tid("SRC")));
    raw_exec(fmt::format("INSERT INTO sessions(id,project_id,work_item_id,agent_id,provider,model,status,started_at,"
                         "start_project_revision,revision) VALUES('{}','{}','{}','a','p','m','active',0,7,1)",
                         tid("S1"), p_, tid("W1")));
    store_ = open_write();
  }
  sessions::SessionRecord session() { return *sessions::get_session(store_.connection, p_, tid("S1")); }
  void add_event(std::string_view tag, std::string_view type, std::string_view summary, std::string_view payload,
                 int revision) {
    raw_exec(fmt::format("INSERT INTO events(id,project_id,session_id,event_type,importance,summary,payload_json,"
                         "project_revision,created_at) VALUES('{}','{}','{}','{}','normal','{}','{}',{},0)",
                         tid(tag), p_, tid("S1"), type, summary, payload, revision));
  }
  std::string p_;
  opening::StoreHandle store_;
};

TEST_F(StoreReadsTest, EventSummaryCutsLongTextAndKeepsOnlyTextReferences) {
  add_event("E1", "note.added", std::string(241, 'x'), R"({"source_id":7,"checkpoint_id":"c"})", 1);
  add_event("E2", "note.added", std::string(240, 'y'), "{}", 2);
  auto long_one = event_summary(store_.connection, p_, tid("E1"));
  ASSERT_TRUE(long_one) << long_one.error().text;
  EXPECT_EQ((*long_one)["summary"], std::string(240, 'x') + "\u2026");
  EXPECT_TRUE((*long_one)["source_id"].is_null());
  EXPECT_EQ((*long_one)["checkpoint_id"], "c");
  EXPECT_EQ((*long_one)["work_item_id"], nullptr);
  EXPECT_EQ((*long_one)["session_id"], tid("S1"));
  EXPECT_EQ((*long_one)["type"], "note.added");
  EXPECT_EQ((*long_one)["project_revision"], 1);
  EXPECT_EQ((*event_summary(store_.connection, p_, tid("E2")))["summary"], std::string(240, 'y'));
  auto missing = event_summary(store_.connection, p_, tid("E9"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "event " + tid("E9"));
}

TEST_F(StoreReadsTest, RecoveryRevisionAndCheckpoint) {
  EXPECT_EQ(*session_recovery_revision(store_.connection, p_, session()), 7u);
  add_event("E1", "session.resumed", "Resumed", R"({"recovery_after_revision":5})", 8);
  EXPECT_EQ(*session_recovery_revision(store_.connection, p_, session()), 5u);
  add_event("E2", "session.resumed", "Resumed", R"({"recovery_after_revision":9})", 9);
  auto invalid = session_recovery_revision(store_.connection, p_, session());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text, "invalid session recovery revision");

  EXPECT_EQ(*find_session_recovery_checkpoint(store_.connection, p_, session()), std::nullopt);
  raw_exec(fmt::format("INSERT INTO checkpoints(id,session_id,project_revision,context_hash,digest,next_action,"
                       "open_loops_json,changed_entities_json,revision,created_at) VALUES('{}','{}',12,'h','d','n',"
                       "'[\"loop\"]','[]',1,5)",
                       tid("C1"), tid("S1")));
  raw_exec(fmt::format("UPDATE sessions SET last_checkpoint_id='{}'", tid("C1")));
  auto found = find_session_recovery_checkpoint(store_.connection, p_, session());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, tid("C1"));
  EXPECT_EQ((*found)->open_loops, std::vector<std::string>{"loop"});
  EXPECT_EQ((*found)->project_revision, 12u);

  auto missing = sessions::get_checkpoint(store_.connection, p_, tid("C9"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "checkpoint " + tid("C9"));
  EXPECT_EQ(encode_actor_identity(),
            (core::Json{{"agent_id", nullptr}, {"origin", "not_recorded"}, {"identity_verified", false}}));
}

TEST_F(StoreReadsTest, EdgesOfActiveSourcesInKeyOrder) {
  const std::string ref = R"({"source_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","locator":"w.md","source_revision":1,)"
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
      {"E3", "b", "a", "work_item", "depends_on", "SRC", 1}, {"E2", "a", "z", "work_item", "depends_on", "SRC", 1},
      {"E1", "a", "y", "work_item", "depends_on", "SRC", 1}, {"E4", "a", "c", "work_item", "depends_on", "OLD", 1},
      {"E5", "a", "d", "work_item", "depends_on", "SRC", 0}, {"E6", "a", "g", "goal", "supports", "SRC", 1},
  };
  for (const auto& r : rows) {
    raw_exec(fmt::format("INSERT INTO edges(id,project_id,from_kind,from_key,relation,to_kind,to_key,source_id,"
                         "source_ref_json,source_revision,revision,active) VALUES('{}','{}','work_item','{}','{}',"
                         "'{}','{}','{}','{}',1,1,{})",
                         tid(r.tag), p_, r.from, r.relation, r.to_kind, r.to, tid(r.source), ref, r.active));
  }
  auto deps = work::list_dependency_edges(store_, p_);
  ASSERT_TRUE(deps) << deps.error().text;
  std::vector<std::string> ids;
  for (const auto& e : *deps) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{tid("E1"), tid("E2"), tid("E3")}));
  EXPECT_EQ((*deps)[0].source_ref.pointer, "/a");
  auto goals = work::list_goal_support_edges(store_, p_);
  ASSERT_TRUE(goals);
  ASSERT_EQ(goals->size(), 1u);
  EXPECT_EQ((*goals)[0].to_key, "g");
  EXPECT_EQ(work::list_goal_support_edges(store_, tid("P9")).error().text, "project " + tid("P9"));
}

TEST_F(StoreReadsTest, OccupancyFollowsActiveUnexpiredClaims) {
  auto claim = [&](const char* tag, const char* status, const char* released, const char* expires) {
    raw_exec(fmt::format("DELETE FROM claims; INSERT INTO claims(id,project_id,work_item_id,session_id,agent_id,"
                         "status,acquired_at,expires_at,released_at,revision) VALUES('{}','{}','{}','{}','a','{}',0,"
                         "{},{},1)",
                         tid(tag), p_, tid("W1"), tid("S1"), status, expires, released));
  };
  EXPECT_TRUE(work::ensure_work_unoccupied(store_, p_, tid("W1")));
  claim("K1", "active", "NULL", "NULL");
  auto held = work::ensure_work_unoccupied(store_, p_, tid("W1"));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, core::ErrorKind::ClaimConflict);
  EXPECT_EQ(held.error().text, "release the active execution before changing its planning contract or archive state");
  claim("K2", "active", "NULL", "1");  // expired long ago
  EXPECT_TRUE(work::ensure_work_unoccupied(store_, p_, tid("W1")));
  claim("K3", "released", "5", "NULL");
  EXPECT_TRUE(work::ensure_work_unoccupied(store_, p_, tid("W1")));
  EXPECT_EQ(work::ensure_work_unoccupied(store_, tid("P9"), tid("W1")).error().kind,
            core::ErrorKind::NotFound);
}

TEST(GatingBlockerTest, OnlyRealObstaclesGate) {
  struct Case {
    work::WorkBlocker blocker;
    bool allow_own;
    bool gates;
  };
  const Case cases[] = {
      {{"active_claim", "W1", ""}, false, false},
      {{"status_not_selectable", "W1", ""}, false, false},
      {{"active_blocker", "W1", "waiting"}, false, true},
      {{"active_blocker", "W1", "waiting"}, true, false},
      {{"active_blocker", "DEP", "waiting"}, true, true},
      {{"source_not_fresh", "W1", ""}, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(work::is_gating_blocker(c.blocker, "W1", c.allow_own), c.gates) << c.blocker.code;
  }
}

}  // namespace
}  // namespace kiv::store::events
