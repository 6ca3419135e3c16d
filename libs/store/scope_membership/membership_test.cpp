/*
 * Drives the membership functions against a store in which two workstreams are declared, so that
 * no session can fall back on a single one. The tests create a session, have its workstream chosen
 * and recorded, and then compare or re-check the record. Raw SQL sets up states such as a newer
 * ownership revision, an expired claim or a journalled execution, and also attempts the writes
 * that the database itself must refuse. The last test covers the separate question of when work
 * may change owner.
 */
#include "store/scope_membership/membership.hpp"

#include <gtest/gtest.h>

#include "store/sessions/session_lookups.hpp"
#include "store/sessions/session_record.hpp"
#include "store/workstream/testing/workstream_fixture.hpp"

namespace kiv::store::scope_membership {
namespace {

using workstream::WorkstreamState;
using workstream::testing::exec_ok;
using workstream::testing::id26;
using workstream::testing::workstream_message;

class MembershipTest : public workstream::testing::WorkstreamStore {
 protected:
  // Adds the session and reads it back, so the tests pass on the record as the store returns it.
  // No membership row is written here; that is left to conversation_workstream_scope.
  sessions::SessionRecord session(const std::string& id, std::optional<std::string> work) {
    add_session(id, work);
    auto s = sessions::get_session(c(), P, id);
    EXPECT_TRUE(s);
    return *s;
  }
};

TEST_F(MembershipTest, SessionWorkstreamIsChosenInOrderAndRecordedOnce) {
  declare_two();
  // No work, nothing explicit, two workstreams.
  auto unscoped =
      conversation_workstream_scope(c(), session(id26("0S1"), std::nullopt), std::nullopt, std::nullopt);
  ASSERT_FALSE(unscoped);
  EXPECT_EQ(workstream_message(unscoped.error()), "an explicit workstream is required");

  // The work's owner wins; an explicit workstream must agree with it.
  auto mismatch = conversation_workstream_scope(c(), session(id26("0S2"), W1), B, std::nullopt);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(workstream_message(mismatch.error()), "workstream, work and session bindings do not agree");
  auto owned = conversation_workstream_scope(c(), session(id26("0S3"), W1), std::nullopt, std::nullopt);
  ASSERT_TRUE(owned) << owned.error().display();
  EXPECT_EQ(owned->workstream_id, A);
  // The number comes from the work's current ownership; a session without work would have none.
  EXPECT_EQ(owned->ownership_revision, 2u);
  EXPECT_EQ(owned->authority_version, 1u);

  // A stored conversation is consulted only without work or an explicit workstream.
  exec_ok(c(),
          "INSERT INTO conversation_workstreams(project_id,client,conversation,workstream_id,revision) "
          "VALUES(?1,'cli','c1',?2,1)",
          P, B);
  // The binding must match both the client and the conversation of the row just inserted. Without
  // that row this call would fail like the first one, so B can only come from the conversation.
  auto by_conversation = conversation_workstream_scope(c(), session(id26("0S4"), std::nullopt), std::nullopt,
                                                       core::session::McpSessionBinding{"cli", "c1"});
  ASSERT_TRUE(by_conversation) << by_conversation.error().display();
  EXPECT_EQ(by_conversation->workstream_id, B);
  // Loading the row again shows that the returned record is also what was stored.
  EXPECT_EQ(*load_session_workstreams(c(), P, id26("0S4")), *by_conversation);

  // The record is immutable and retained.
  auto update =
      c().execute("UPDATE session_workstreams SET workstream_id=?1 WHERE session_id=?2", A, id26("0S4"));
  ASSERT_FALSE(update);
  EXPECT_NE(update.error().text.find("session scope is immutable"), std::string::npos) << update.error().text;
  auto remove = c().execute("DELETE FROM session_workstreams");
  ASSERT_FALSE(remove);
  EXPECT_NE(remove.error().text.find("session scope is retained"), std::string::npos);
}

TEST_F(MembershipTest, InactiveOrMissingWorkstreamsAreRefused) {
  declare_two();
  // Declares the same ownership again with beta paused. The owner of W2 can still be found, so the
  // refusal below comes from the active check and not from the choice.
  ASSERT_TRUE(declare({ws(A, "alpha"), ws(B, "beta", WorkstreamState::Paused, 2)}, {{W1, A}, {W2, B}}));
  auto paused = conversation_workstream_scope(c(), session(id26("0S1"), W2), std::nullopt, std::nullopt);
  ASSERT_FALSE(paused);
  EXPECT_EQ(workstream_message(paused.error()), "ordinary writes require an active workstream");
  // An explicit id is taken as the choice without a lookup, and fails only when it is searched for
  // in the catalog.
  auto unknown =
      conversation_workstream_scope(c(), session(id26("0S2"), std::nullopt), id26("0Z"), std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(workstream_message(unknown.error()), "workstream is unavailable");
  // This is the session refused above for its paused workstream; having no row proves that the
  // refusal came before the insert.
  auto missing = load_session_workstreams(c(), P, id26("0S1"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "session workstream binding is missing");
}

TEST_F(MembershipTest, VerificationFailsOnceTheWorkChangedOwnerRevision) {
  declare_two();
  // The first two sessions share their work and should compare as equal, while the third differs
  // in both work and workstream.
  const auto first = session(id26("0S1"), W1);
  const auto second = session(id26("0S2"), W1);
  const auto other = session(id26("0S3"), W2);
  ASSERT_TRUE(conversation_workstream_scope(c(), first, std::nullopt, std::nullopt));
  ASSERT_TRUE(conversation_workstream_scope(c(), second, std::nullopt, std::nullopt));
  ASSERT_TRUE(conversation_workstream_scope(c(), other, std::nullopt, std::nullopt));
  EXPECT_TRUE(work_workstream_scope(c(), first));
  EXPECT_TRUE(require_same_session_workstream(c(), P, first.id, second.id));
  auto differ = require_same_session_workstream(c(), P, first.id, other.id);
  ASSERT_FALSE(differ);
  EXPECT_EQ(workstream_message(differ.error()), "workstream, work and session bindings do not agree");

  // Moved away and back: same owner, newer ownership revision.
  exec_ok(c(), "UPDATE workstream_ownership SET revision=revision+2 WHERE work_item_id=?1", W1);
  auto stale = work_workstream_scope(c(), first);
  ASSERT_FALSE(stale);
  EXPECT_EQ(workstream_message(stale.error()), "workstream, work and session bindings do not agree");
}

TEST_F(MembershipTest, WorkWithUnfinishedBusinessCannotMove) {
  declare_two();
  EXPECT_TRUE(check_work_movable(c(), P, W1));
  const std::string unfinished =
      "resolve unfinished sessions, claims and pending checkpoint saves before moving work";

  // An interrupted session holds its work until some later session has taken over from it.
  add_session(id26("0S1"), W1, "interrupted");
  auto interrupted = check_work_movable(c(), P, W1);
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().text, unfinished);
  // Resumed by a successor: no longer unfinished.
  exec_ok(c(),
          "INSERT INTO events(id,project_id,event_type,importance,payload_json,project_revision,created_at) "
          "VALUES(?1,?2,'session.resumed','normal',?3,1,0)",
          id26("0E1"), P, "{\"from_session_id\":\"" + id26("0S1") + "\"}");
  EXPECT_TRUE(check_work_movable(c(), P, W1));

  // The claim is still marked active but expired at time 1, so the expiry alone must release the
  // work.
  exec_ok(c(),
          "INSERT INTO "
          "claims(id,project_id,work_item_id,session_id,agent_id,status,acquired_at,expires_at,revision) "
          "VALUES(?1,?2,?3,?4,'agent','active',0,1,1)",
          id26("0C1"), P, W1, id26("0S1"));
  EXPECT_TRUE(check_work_movable(c(), P, W1)) << "an expired claim does not hold the work";
  // Without an expiry the same claim holds the work again, which shows that NULL means unlimited
  // and not expired.
  exec_ok(c(), "UPDATE claims SET expires_at=NULL");
  EXPECT_FALSE(check_work_movable(c(), P, W1));
  // Releases the claim so that the execution checks below start from movable work.
  exec_ok(c(), "UPDATE claims SET status='released',released_at=1");

  const std::string execution = id26("0X1");
  // Appends one event about the same execution id each time, with rising revisions, so that the
  // three calls tell the story of a single execution.
  auto journal = [&](const char* id, const char* type, const char* state, int revision) {
    exec_ok(
        c(),
        "INSERT INTO events(id,project_id,event_type,importance,payload_json,project_revision,created_at) "
        "VALUES(?1,?2,?3,'normal',?4,?5,0)",
        id26(id), P, std::string(type),
        "{\"execution\":{\"id\":\"" + execution + "\",\"work_item_id\":\"" + W1 + "\",\"state\":\"" + state +
            "\"}}",
        revision);
  };
  journal("0E2", "execution.registered", "registered", 2);
  journal("0E3", "execution.running", "running", 3);
  auto running = check_work_movable(c(), P, W1);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().text, "resolve registered, running or unknown executions before moving work");
  // The earlier events stay in the journal, so the move is allowed again only because the newest
  // state of the execution counts.
  journal("0E4", "execution.finished", "succeeded", 4);
  EXPECT_TRUE(check_work_movable(c(), P, W1));
}

}  // namespace
}  // namespace kiv::store::scope_membership
