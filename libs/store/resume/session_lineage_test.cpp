/*
 * Checks successor lookup and lineage waits on a two-session chain in which S2 resumed S1. The
 * helpers write rows and events straight into the tables, so each test chooses its own revisions
 * and payloads.
 */
#include "store/resume/session_lineage.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/testing/store_fixture.hpp"

namespace kiv::store::resume {
namespace {

class SessionLineageTest : public testing::ProjectStoreTest {
 protected:
  // The base set-up must run first: S1 and W1 are used here but not inserted.
  void SetUp() override {
    ProjectStoreTest::SetUp();
    raw_exec(fmt::format(
        "INSERT INTO sessions(id,project_id,work_item_id,agent_id,provider,model,status,started_at,"
        "start_project_revision,revision) VALUES('{}','{}','{}','a','p','m','active',0,8,1)",
        tid("S2"), p_, tid("W1")));
    // Logged on S2 and naming S1, the direction in which the lineage query walks.
    event("R1", "S2", "session.resumed", fmt::format(R"({{"from_session_id":"{}"}})", tid("S1")), 8);
  }
  // The payload is placed between single quotes in the SQL, so it must not contain one itself.
  void event(std::string_view tag, std::string_view session, std::string_view type,
             const std::string& payload, int revision) {
    raw_exec(fmt::format(
        "INSERT INTO "
        "events(id,project_id,session_id,event_type,importance,summary,payload_json,project_revision,"
        "created_at) VALUES('{}','{}','{}','{}','normal','e','{}',{},0)",
        tid(tag), p_, tid(session), type, payload, revision));
  }
  // `session_id` is S1 in every payload, even for an event logged on S2; the query goes by the
  // event's own session column.
  std::string wait(std::string_view id, std::string_view status) {
    return fmt::format(
        R"({{"wait":{{"id":"{}","client":"c","session_id":"{}","checkpoint_id":"{}","question":"q",)"
        R"("status":"{}","created_at":1,"revision":1}}}})",
        tid(id), tid("S1"), tid("C1"), status);
  }
};

TEST_F(SessionLineageTest, SuccessorAndLineageWaits) {
  // Three outcomes are told apart: S1 has a successor, S2 exists without one, and S9 does not
  // exist.
  auto successor = session_resumed_successor(store_, p_, tid("S1"));
  ASSERT_TRUE(successor && *successor) << successor.error().display();
  EXPECT_EQ((*successor)->id, tid("S2"));
  EXPECT_EQ(*session_resumed_successor(store_, p_, tid("S2")), std::nullopt);
  EXPECT_EQ(session_resumed_successor(store_, p_, tid("S9")).error().text, "session " + tid("S9"));

  event("E1", "S1", "mcp.wait_created", wait("WA", "open"), 3);
  event("E2", "S1", "mcp.wait_created", wait("WB", "open"), 4);
  // Revision 9 is later than 3, so this reply hides E1. From S2 the result is WA at 9, then WB at
  // 4. From S1 just WB is left, since E1 is hidden by a reply that is itself outside S1's lineage.
  event("E3", "S2", "mcp.wait_replied", wait("WA", "answered"), 9);
  auto waits = lineage_pending_waits(store_, p_, tid("S2"));
  ASSERT_TRUE(waits) << waits.error().display();
  ASSERT_EQ(waits->size(), 2u);
  EXPECT_EQ((*waits)[0].status, "answered");  // the reply replaces the created wait
  EXPECT_EQ((*waits)[1].id, tid("WB"));
  // The predecessor does not see its successor's events.
  EXPECT_EQ(lineage_pending_waits(store_, p_, tid("S1"))->size(), 1u);

  // This wait has an id but lacks the other members, and it makes the read fail although the two
  // earlier waits are still readable.
  event("E4", "S2", "mcp.wait_created", R"({"wait":{"id":"bad"}})", 10);
  EXPECT_EQ(lineage_pending_waits(store_, p_, tid("S2")).error().text, "invalid MCP wait receipt");
}

}  // namespace
}  // namespace kiv::store::resume
