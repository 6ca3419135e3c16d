/*
 * Exercises the life of a wait against a real project store: asking, refusing, answering,
 * cancelling and looking up. Sessions, bindings and checkpoints are inserted as raw rows, while
 * waits go through the functions under test. Refusals are compared by their message, mostly with a
 * check that the project revision has not moved, so an error that still wrote an event would show.
 */
#include "store/mcp/waits.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "store/opening/store_open.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::mcp {
namespace {

using core::session::McpSessionBinding;

// Gives each test one active session bound to client "stdio", with a checkpoint of its own. The
// base SetUp must run first, because the rows inserted here refer to the project it prepares.
class WaitsTest : public testing::ProjectStoreTest {
 protected:
  void SetUp() override {
    ProjectStoreTest::SetUp();
    bound_ = start({"stdio", "c1"});
    checkpoint_ = add_checkpoint(bound_, "K1");
  }

  // Read afresh on each call, since a successful write moves the revision by one. Dereferencing
  // the result assumes the query succeeded.
  uint64_t revision() {
    return *store_.connection.query_value<uint64_t>("SELECT project_revision FROM projects WHERE id=?1", p_);
  }
  // Counts over the whole log with no project filter, so a wait event written under any project
  // would be noticed.
  int64_t wait_events() {
    return *store_.connection.query_value<int64_t>(
        "SELECT count(*) FROM events WHERE event_type IN ('mcp.wait_created','mcp.wait_replied')");
  }
  // A session row and its start event carrying the binding, as a bound start writes them.
  std::string start(const McpSessionBinding& binding) {
    // The counter starts at 1 and is raised before use, so the first session made here is S2 with
    // event E2; S1 is left to the row the tests use as an unbound session.
    const std::string id = tid(fmt::format("S{}", ++sessions_));
    raw_exec(fmt::format(
        "INSERT INTO sessions(id,project_id,work_item_id,agent_id,provider,model,status,started_at,"
        "start_project_revision,revision) VALUES('{}','{}','{}','a','p','m','active',0,7,1)",
        id, p_, tid("W1")));
    // The JSON is pasted between single quotes in the SQL below, so binding values must not
    // contain an apostrophe.
    const std::string payload =
        core::json::compact(core::Json{{"mcp_binding", core::codec::to_json(binding)}});
    // Uses the current revision without raising it, so starting a session does not disturb the
    // revisions a test compares.
    raw_exec(fmt::format(
        "INSERT INTO events(id,project_id,session_id,event_type,importance,summary,payload_json,"
        "project_revision,created_at) VALUES('{}','{}','{}','session.started','normal','s','{}',{},0)",
        tid(fmt::format("E{}", sessions_)), p_, id, payload, revision()));
    return id;
  }
  // Changes the row directly, with no event and no new revision.
  void end(const std::string& session) {
    raw_exec(fmt::format("UPDATE sessions SET status='ended' WHERE id='{}'", session));
  }
  // The tag becomes the row's id, so each one can be used once per test; K1 is taken by SetUp.
  std::string add_checkpoint(const std::string& session, std::string_view tag) {
    const std::string id = tid(tag);
    raw_exec(fmt::format(
        "INSERT INTO "
        "checkpoints(id,session_id,project_revision,context_hash,digest,next_action,open_loops_json,"
        "changed_entities_json,revision,created_at) VALUES('{}','{}',1,'h','d','n','[]','[]',1,0)",
        id, session));
    return id;
  }
  // Passes the current revision, so a refusal seen through this helper is not a revision conflict.
  // The session and checkpoint are those of SetUp.
  core::Result<WaitWrite> wait(const std::string& question, const std::string& client = "stdio") {
    return record_wait_created(store_, p_, revision(), client, bound_, checkpoint_, question);
  }
  // Like `wait`, it writes at the current revision; the stale case has to call record_wait_reply
  // itself.
  core::Result<WaitWrite> reply(const std::string& wait_id, const std::string& text, bool cancel = false,
                                const std::string& client = "stdio") {
    return record_wait_reply(store_, p_, revision(), client, wait_id, text, cancel);
  }

  int sessions_ = 1;
  std::string bound_;
  std::string checkpoint_;
};

// Pins both edges of the limit, 8192 accepted and 8193 refused, and that nothing is trimmed before
// counting: 3 spaces and 8190 letters make 8193 bytes. The white space case ends with a character
// outside ASCII, so a blank test that knew only ASCII spaces would fail it.
TEST_F(WaitsTest, QuestionsAreBoundedInBytesAndNeverBlank) {
  struct Case {
    const char* what;
    std::string question;
    bool accepted;
  };
  const Case cases[] = {
      {"8192 bytes", std::string(8192, 'q'), true},
      {"8193 bytes", std::string(8193, 'q'), false},
      {"empty", "", false},
      {"white space only", " \t\r\n \u2003", false},
      {"leading spaces count", std::string(3, ' ') + std::string(8190, 'q'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = revision();
    auto written = wait(c.question);
    if (c.accepted) {
      ASSERT_TRUE(written) << written.error().display();
      EXPECT_EQ(written->wait.question, c.question);
      // Resolves the wait, so the session is free again for the cases that follow.
      ASSERT_TRUE(reply(written->wait.id, "ok"));
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().display(), "invalid input: wait question must contain 1..8192 bytes");
      // A refused question must not use up a revision.
      EXPECT_EQ(revision(), before);
    }
  }
}

TEST_F(WaitsTest, ANewWaitIsOneHighEventOfTheWaitingSession) {
  const uint64_t before = revision();
  auto written = wait("  Which database?");
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(revision(), before + 1);
  const core::session::McpWait& w = written->wait;
  // The leading spaces are kept: the question is stored exactly as given.
  EXPECT_EQ(w.question, "  Which database?");
  EXPECT_EQ(w.status, "waiting_user");
  EXPECT_EQ(w.reply, std::nullopt);
  EXPECT_EQ(w.session_id, bound_);
  EXPECT_EQ(w.checkpoint_id, checkpoint_);
  EXPECT_EQ(w.client, "stdio");
  // The wait carries the revision of the event that holds it, the one right after `before`.
  EXPECT_EQ(w.revision, before + 1);
  EXPECT_EQ(written->event.importance, "high");
  EXPECT_EQ(written->event.event_type, "mcp.wait_created");
  EXPECT_EQ(written->event.session_id, bound_);
  EXPECT_EQ(written->event.work_item_id, tid("W1"));
  // The session row was inserted without a branch, and the event copies that absence.
  EXPECT_EQ(written->event.branch_id, std::nullopt);
  EXPECT_EQ(written->event.payload["wait"]["reply"], nullptr);
  auto read = read_wait_receipt(store_.connection, p_, w.id);
  ASSERT_TRUE(read) << read.error().display();
  // Compares the returned wait with the one decoded from the log, so a field lost in storage would
  // show.
  EXPECT_EQ(*read, w);
}

// Each row of the table breaks one requirement and gives the session a checkpoint that would
// otherwise do, so the expected message can come from that requirement alone. The last part covers
// the pending wait, which needs a successful write first.
TEST_F(WaitsTest, AWaitNeedsAnActiveSessionOfThisClientWithoutAPendingWait) {
  const std::string other = start({"other-client", "c2"});
  const std::string other_checkpoint = add_checkpoint(other, "K2");
  const std::string ended = start({"stdio", "c3"});
  const std::string ended_checkpoint = add_checkpoint(ended, "K3");
  // This session keeps its "stdio" binding, so its status is the only ground for refusal.
  end(ended);
  const std::string unbound_checkpoint = add_checkpoint(tid("S1"), "K4");
  struct Case {
    const char* what;
    std::string session, checkpoint, message;
  };
  // The last two cases use the valid session: they pass the session checks and fail at the
  // checkpoint, once as foreign and once as unknown.
  const Case cases[] = {
      {"unbound session", tid("S1"), unbound_checkpoint,
       "rule violation: wait requires this client's bound session"},
      {"another client's session", other, other_checkpoint,
       "rule violation: wait requires this client's bound session"},
      {"ended session", ended, ended_checkpoint,
       fmt::format("invalid transition: session {} is ended", ended)},
      {"checkpoint of another session", bound_, other_checkpoint,
       "rule violation: wait checkpoint belongs to another session"},
      {"unknown checkpoint", bound_, tid("K9"), fmt::format("not found: checkpoint {}", tid("K9"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = revision();
    auto written = record_wait_created(store_, p_, before, "stdio", c.session, c.checkpoint, "q?");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), c.message);
    EXPECT_EQ(revision(), before);
  }
  // Covers all the refusals at once, before the first wait that is meant to succeed.
  EXPECT_EQ(wait_events(), 0);

  auto first = wait("first?");
  ASSERT_TRUE(first) << first.error().display();
  auto second = wait("second?");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "invalid transition: session already has a pending wait");
  // Resolving the first wait clears the way, so the same second question is now accepted.
  ASSERT_TRUE(reply(first->wait.id, "answered"));
  EXPECT_TRUE(wait("second?"));
}

// The refusals come first and share one wait. None of them may resolve it, or the cancellation
// further down would fail.
TEST_F(WaitsTest, AReplyResolvesItsWaitOnceForItsOwnClient) {
  auto created = wait("Proceed?");
  ASSERT_TRUE(created) << created.error().display();
  const std::string id = created->wait.id;

  auto foreign = reply(id, "yes", false, "other-client");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(), "rule violation: wait belongs to another client");
  // Empty, blank and one byte too long all give the same rule text, and the wait stays open.
  for (const std::string& blank : {std::string(), std::string(" \n"), std::string(8193, 'r')}) {
    auto refused = reply(id, blank);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "invalid input: reply or cancellation reason must contain 1..8192 bytes");
  }
  auto unknown = reply(tid("NOWAIT"), "yes");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "not found: MCP wait");
  // One revision behind the project, with everything else valid, so only the conflict can be
  // reported.
  auto stale = record_wait_reply(store_, p_, revision() - 1, "stdio", id, "yes", false);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, core::ErrorKind::RevisionConflict);

  // The wait's session may have ended meanwhile: the answer is still recorded.
  end(bound_);
  const uint64_t before = revision();
  auto cancelled = reply(id, "not needed any more", true);
  ASSERT_TRUE(cancelled) << cancelled.error().display();
  EXPECT_EQ(cancelled->wait.status, "cancelled");
  EXPECT_EQ(cancelled->wait.reply, "not needed any more");
  // The revision moves on with the reply, while created_at and the question still come from the
  // creation.
  EXPECT_EQ(cancelled->wait.revision, before + 1);
  EXPECT_EQ(cancelled->wait.created_at, created->wait.created_at);
  EXPECT_EQ(cancelled->wait.question, "Proceed?");
  EXPECT_EQ(cancelled->event.importance, "high");
  EXPECT_EQ(cancelled->event.session_id, bound_);
  auto read = read_wait_receipt(store_.connection, p_, id);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, cancelled->wait);

  // A cancelled wait cannot be answered later; the read below confirms that the first text
  // survives.
  auto again = reply(id, "yes after all");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "invalid transition: wait already resolved; inspect the saved reply");
  EXPECT_EQ(read_wait_receipt(store_.connection, p_, id)->reply, "not needed any more");
}

// The same path with `cancel` left at its default, which differs only in the status stored.
TEST_F(WaitsTest, AnAnswerIsRecordedAsAnswered) {
  auto created = wait("Proceed?");
  ASSERT_TRUE(created);
  auto answered = reply(created->wait.id, "yes");
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(answered->wait.status, "answered");
  EXPECT_EQ(answered->wait.reply, "yes");
}

// The plan of each lookup, once the indexes exist: no read of unrelated events.
TEST_F(WaitsTest, WaitsAreFoundThroughTheirIndexesAndTheStoreStaysCurrent) {
  ASSERT_TRUE(wait("q?"));
  // The SQL is repeated here because the constants are private to the implementation. A change to
  // either query has to be made in both places, or this test goes on checking the old plan.
  const struct {
    const char* what;
    std::string sql;
    std::vector<std::string> indexes;
  } cases[] = {
      {"by wait id",
       "SELECT json_extract(payload_json,'$.wait') FROM events WHERE project_id=?1 AND event_type IN "
       "('mcp.wait_created','mcp.wait_replied') AND json_extract(payload_json,'$.wait.id')=?2 ORDER BY "
       "project_revision DESC,id DESC LIMIT 1",
       {"mcp_wait_id"}},
      {"pending wait of a session",
       "SELECT EXISTS(SELECT 1 FROM events e WHERE +e.project_id=?1 AND e.session_id=?2 AND e.event_type IN "
       "('mcp.wait_created','mcp.wait_replied') AND e.event_type='mcp.wait_created' AND NOT EXISTS(SELECT 1 "
       "FROM events r WHERE r.project_id=e.project_id AND r.event_type='mcp.wait_replied' AND "
       "json_extract(r.payload_json,'$.wait.id')=json_extract(e.payload_json,'$.wait.id')))",
       {"event_session", "mcp_wait_reply_id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the plan is asked for, so the bound id need not exist. Column 3 of each plan row is its
    // readable detail, and the rows are joined into one string to search.
    auto plan = store_.connection.query("EXPLAIN QUERY PLAN " + c.sql, p_, tid("X"));
    ASSERT_TRUE(plan) << plan.error().display();
    std::string details;
    while (*plan->step()) details += *plan->get<std::string>(3) + ";";
    // The pending lookup needs two indexes: one finds the session's events, the other finds a
    // reply by wait id.
    for (const std::string& index : c.indexes)
      EXPECT_NE(details.find("USING INDEX " + index), std::string::npos) << details;
    EXPECT_EQ(details.find("SCAN events"), std::string::npos) << details;
  }
  // Closed before the same database is opened again, with a wait event in its log, to show that
  // the store still opens for writing.
  store_.close();
  auto reopened = opening::open_for_write(db_);
  EXPECT_TRUE(reopened) << reopened.error().display();
}

}  // namespace
}  // namespace kiv::store::mcp
