/*
 * Runs the session and work-item lookups against the fixture's store, with session rows inserted
 * directly by SQL. The cases pin down the order of checks, the tie-breaking by id and the exact
 * error texts, so a change to a message or an ORDER BY shows up here.
 */
#include "store/sessions/session_lookups.hpp"

#include <gtest/gtest.h>

#include <string>

#include "store/sessions/testing/session_fixture.hpp"

namespace kiv::store::sessions {
namespace {

using store::testing::exec_ok;
using store::testing::id26;

class SessionLookupsTest : public testing::SessionStore {
 protected:
  // Leaves work_item_id out, so these sessions are bound to no work item; the branch stays null
  // unless one is given.
  void session(const std::string& id, int64_t started_at, const char* status = "active",
               std::optional<std::string> branch = std::nullopt) {
    exec_ok(c(),
            "INSERT INTO sessions(id,project_id,branch_id,agent_id,provider,model,status,started_at,"
            "start_project_revision,revision) VALUES(?1,?2,?3,'agent','p','m',?4,?5,0,1)",
            id, P, branch, std::string(status), started_at);
  }
};

TEST_F(SessionLookupsTest, SelectingTheActiveSession) {
  auto pick = [&](SessionSelector selector) { return select_active_session(store, P, selector); };
  EXPECT_EQ(pick({}).error().text, "active session matching the supplied identity");
  // Inserted out of id order with equal start times, so the expected pair 0S1, 0S2 can only come
  // from sorting by id. 0S3 also matches but is cut off by the two-row limit.
  for (const char* tag : {"0S3", "0S1", "0S2"}) session(id26(tag), 5);
  auto many = pick({.agent_id = "agent"});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().kind, core::ErrorKind::InvalidInput);
  EXPECT_EQ(many.error().text,
            "multiple active sessions match; specify --session: " + id26("0S1") + ", " + id26("0S2"));

  const std::string branch = id26("0B1");
  exec_ok(c(),
          "INSERT INTO branches(id,project_id,name,fork_project_revision,status,revision) "
          "VALUES(?1,?2,'b',0,'active',1)",
          branch, P);
  session(id26("0S4"), 5, "active", branch);
  // Three sessions without a branch are active as well, so a single match shows that the branch
  // filter excludes them.
  EXPECT_EQ(pick({.branch_id = branch})->id, id26("0S4"));
  // No branch is given, yet the branch session is found, because a session id turns the branch
  // filter off.
  EXPECT_EQ(pick({.session_id = id26("0S4")})->id, id26("0S4"));
  EXPECT_EQ(pick({.session_id = id26("0S9")}).error().kind, core::ErrorKind::NotFound);
  // An unknown project gives the project's own error, not the one for a missing session.
  EXPECT_EQ(select_active_session(store, id26("0P9"), {}).error().text, "project " + id26("0P9"));
}

TEST_F(SessionLookupsTest, ListingSessions) {
  // The project does not exist either, so getting the limit error proves that the limit is checked
  // first. 0 and 1001 lie just outside the range.
  for (uint32_t limit : {0u, 1001u}) {
    EXPECT_EQ(list_sessions(store, id26("0P9"), false, limit).error().text, "session limit must be 1..1000");
  }
  // 0S1 and 0S2 share start time 5, so the greater id leads; 0S3 started at 1 and comes last.
  // Dropping the ended 0S2 leaves the two active ones.
  session(id26("0S1"), 5);
  session(id26("0S2"), 5, "ended");
  session(id26("0S3"), 1);
  auto all = list_sessions(store, P, false, 1000);
  ASSERT_TRUE(all) << all.error().text;
  std::vector<std::string> ids;
  for (const auto& s : *all) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{id26("0S2"), id26("0S1"), id26("0S3")}));
  EXPECT_EQ(list_sessions(store, P, true, 1000)->size(), 2u);
  EXPECT_EQ(list_sessions(store, P, false, 1)->size(), 1u);
}

TEST_F(SessionLookupsTest, WorkLookupsByKeyAndId) {
  // One item serves both sides: the key lookup finds it, while the lookup by id refuses it for not
  // being active.
  item("R", "ready", 0);
  EXPECT_EQ(*find_work_id_by_key(store, P, "R"), item_id("R"));
  EXPECT_EQ(find_work_id_by_key(store, P, "none").error().text, "work item none");
  EXPECT_EQ(work_external_key(store, P, item_id("R")).error().text, "active work item " + item_id("R"));
  auto w1 = work_external_key(store, P, W1);
  ASSERT_TRUE(w1) << w1.error().text;
  EXPECT_EQ(w1->record.meta.external_key, "w1");
}

}  // namespace
}  // namespace kiv::store::sessions
