/*
 * Drives inspection and recovery against a migrated store in a temporary project, and checks
 * is_domain_receipt by itself. The fixture leaves request r1 of client c started; the tests then
 * shape the evidence by appending correlated events, holding the run lock or inserting a row
 * directly. They compare the JSON answer with the stored status and the project revision, because
 * the revision tells a recovery that wrote something from one that did not.
 */
#include "kiv-mcp/requests/operation_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/json/value.hpp"
#include "kiv-mcp/requests/testing/receipts.hpp"
#include "store/events/write_transaction.hpp"
#include "store/mcp/operation_runs.hpp"

namespace kiv::mcp::requests {
namespace {

using core::Json;

constexpr const char* kProject = testing::kReceiptProject;

// An identified append of client "c" left started, as a server killed after its run leaves it.
class OperationToolsTest : public testing::ReceiptStoreTest {
 protected:
  // The base class opens the store and inserts the project row, so it has to run before a receipt
  // is recorded there.
  void SetUp() override {
    ReceiptStoreTest::SetUp();
    auto started = store::mcp::record_operation_started(store_, kProject, revision(), "c", "r1",
                                                        "kiv_event_append", std::string(64, 'f'));
    ASSERT_TRUE(started) << started.error().display();
    operation_ = started->operation;
  }

  // A custom event correlated with the started operation, as its run appends it.
  void append_correlated(const std::string& type) {
    // The handle carries the operation's id while the transaction runs, which is how the event
    // becomes correlated. It is cleared before the assertion can leave the function, so a later
    // write on the same handle is not tied to the request.
    store_.mcp_operation = store::opening::McpOperationContext{kProject, operation_.id};
    auto appended = store::events::run_write_transaction(
        store_, kProject, revision(), store::events::new_event(type, "note"),
        [](store::sqlite::Connection&, uint64_t, store::events::NewEvent&) { return core::Status{}; });
    store_.mcp_operation.reset();
    ASSERT_TRUE(appended) << appended.error().display();
  }
  std::string status() { return ReceiptStoreTest::status("c", "r1"); }
  // Recovery gets the root and opens the store itself instead of using store_, so it sees what the
  // fixture has committed.
  core::Result<hub::ToolResult> recover(uint64_t expected, std::string_view client = "c") {
    return recover_operation(root_, Json{{"request_id", "r1"}, {"expected_revision", expected}}, client);
  }

  // Kept for its id, which append_correlated and the raw checkpoint insert use to tie their events
  // to the request.
  core::session::McpOperation operation_;
};

TEST_F(OperationToolsTest, InspectsOnlyTheCallersRequests) {
  append_correlated("note.added");
  auto seen = inspect_operation(root_, Json{{"request_id", "r1"}}, "c");
  ASSERT_TRUE(seen) << seen.error().display();
  EXPECT_FALSE(seen->is_error);
  const Json& view = *seen->structured_content;
  // One correlated event would be proof enough for a recovery, yet inspection still reports the
  // outcome as unknown and the status as started: looking at a request does not settle it.
  EXPECT_EQ(view["outcome"], "unknown");
  EXPECT_EQ(view["operation"]["status"], "started");
  EXPECT_EQ(view["domain_receipts"].size(), 1u);
  EXPECT_EQ(view["receipts_may_have_more"], false);

  auto other = inspect_operation(root_, Json{{"request_id", "r1"}}, "d");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "not found: MCP request");
}

TEST_F(OperationToolsTest, RecoversOnlyAtTheCurrentRevisionWithOneProof) {
  append_correlated("note.added");
  const uint64_t current = revision();
  // One below the current revision is refused before anything is recorded, which the unchanged
  // status confirms.
  auto stale = recover(current - 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, core::ErrorKind::RevisionConflict);
  EXPECT_EQ(status(), "started");

  auto recovered = recover(current);
  ASSERT_TRUE(recovered) << recovered.error().display();
  EXPECT_FALSE(recovered->is_error);
  const Json& value = *recovered->structured_content;
  EXPECT_EQ(value["recovered"], true);
  EXPECT_EQ(value["write_outcome"], "committed");
  EXPECT_EQ(value["read_only"], false);
  EXPECT_EQ(value["operation"]["status"], "recovered");
  EXPECT_EQ(value["operation"]["replayed"], false);
  EXPECT_EQ(status(), "recovered");

  // Once recorded, a recovery replays whatever revision it names.
  auto again = recover(0);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ((*again->structured_content)["operation"]["replayed"], true);
}

// While a run still holds its share of the request lock, no event proves
// nothing; two events prove no one outcome. Either way the outcome stays
// unknown, and the answer sends the caller elsewhere than back to recover.
TEST_F(OperationToolsTest, LeavesAnUnprovenOutcomeUnknown) {
  struct Case {
    const char* name;
    int events;
    bool running;
    std::string_view says;
  };
  // The order matters, since both cases share one store: the first appends no event, so the second
  // ends with exactly two. A case placed before it must not leave events behind.
  const Case cases[] = {
      {"a run still under way in another process", 0, true, "still being run by another server process"},
      {"two correlated events", 2, false, "do not prove one outcome"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the `if` so that the lock lasts for the whole case and is released at the
    // end of the iteration, before the next case needs it free.
    std::optional<store::mcp::OperationRunsLock> running;
    if (c.running) {
      auto held = store::mcp::hold_operation_run(root_ / ".kiv" / "state.db");
      ASSERT_TRUE(held) << held.error().display();
      running.emplace(std::move(*held));
    }
    for (int i = 0; i < c.events; ++i) append_correlated("note.added");
    const uint64_t before = revision();
    auto unknown = recover(before);
    // An unsettled request is still an answer: the Result holds a value, and is_error inside it is
    // what marks the trouble.
    ASSERT_TRUE(unknown) << unknown.error().display();
    EXPECT_TRUE(unknown->is_error);
    const Json& value = *unknown->structured_content;
    EXPECT_EQ(value["write_outcome"], "unknown");
    EXPECT_EQ(value["error"]["code"], "MutationConflict");
    const std::string message = value["error"]["message"];
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    // This is a plain substring search, so a word such as `recovered` in either text would fail it
    // too.
    for (const std::string& text : {message, value["next_action"].get<std::string>()})
      EXPECT_EQ(text.find("recover"), std::string::npos) << text;
    EXPECT_EQ(revision(), before);
    EXPECT_EQ(status(), "started");
  }
}

// A started request that no event carries, and that no server runs any more,
// wrote nothing: its recover records that once, and answers it from then on.
TEST_F(OperationToolsTest, RecordsThatARequestWhoseServerIsGoneWroteNothing) {
  const uint64_t before = revision();
  auto stale = recover(before - 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, core::ErrorKind::RevisionConflict);
  EXPECT_EQ(status(), "started");

  auto recovered = recover(before);
  ASSERT_TRUE(recovered) << recovered.error().display();
  // The recovery itself worked; is_error is set because the request it settled did not commit.
  EXPECT_TRUE(recovered->is_error);
  const Json& value = *recovered->structured_content;
  EXPECT_EQ(value["ok"], false);
  EXPECT_EQ(value["recovered"], true);
  EXPECT_EQ(value["write_outcome"], "not_committed");
  EXPECT_EQ(value["outcome"], "not_committed");
  EXPECT_EQ(value["domain_receipts"], Json::array());
  EXPECT_EQ(value["error"]["code"], "MutationConflict");
  EXPECT_NE(value["next_action"].get<std::string>().find("new request_id"), std::string::npos);
  EXPECT_EQ(value["operation"]["status"], "recovered");
  EXPECT_EQ(value["operation"]["replayed"], false);
  EXPECT_EQ(status(), "recovered");
  // Recording the outcome is one write, so the revision moves by one. The replay and the
  // inspection below must leave it there.
  EXPECT_EQ(revision(), before + 1);

  auto again = recover(0);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ((*again->structured_content)["operation"]["replayed"], true);
  EXPECT_EQ((*again->structured_content)["write_outcome"], "not_committed");
  auto seen = inspect_operation(root_, Json{{"request_id", "r1"}}, "c");
  ASSERT_TRUE(seen) << seen.error().display();
  // Inspection says `recorded` once the receipt is final, where it said `unknown` for a started
  // one; the recover answer is the one that says not_committed.
  EXPECT_EQ((*seen->structured_content)["outcome"], "recorded");
  EXPECT_EQ(revision(), before + 1);
}

// A checkpoint's run that wrote its save attempt and ended before its
// checkpoint: while a run may still complete it the outcome stays unknown;
// once no server runs it, its recover abandons the attempt (as one of the
// request's writes) and records that the request created no checkpoint.
TEST_F(OperationToolsTest, SettlesACheckpointWhoseRunEndedAfterItsSaveAttempt) {
  const std::string attempt = "01J0000000000000000000ATT1";
  // The event takes the next revision and the project row is moved to match, as a real run would
  // leave them: with the project at 5, both become 6. The mcp_operation_id in the payload
  // correlates the row with the request.
  const uint64_t at = revision() + 1;
  ASSERT_TRUE(store_.connection.execute(
      "INSERT INTO "
      "events(id,project_id,event_type,importance,summary,payload_json,project_revision,created_at) "
      "VALUES(?1,?2,'checkpoint.started','normal','s',json_object('mcp_operation_id',?3),?4,1)",
      attempt, std::string(kProject), operation_.id, static_cast<int64_t>(at)));
  ASSERT_TRUE(store_.connection.execute("UPDATE projects SET project_revision=?1", static_cast<int64_t>(at)));
  const auto open_attempts = [&] {
    return *store_.connection.query_value<int64_t>("SELECT count(*) FROM open_checkpoint_attempts");
  };
  {
    // `held` lives until the end of this block. Its release is what lets the recover calls below
    // treat the run as ended.
    auto held = store::mcp::hold_operation_run(root_ / ".kiv" / "state.db");
    ASSERT_TRUE(held) << held.error().display();
    auto running = recover(at);
    ASSERT_TRUE(running) << running.error().display();
    EXPECT_EQ((*running->structured_content)["write_outcome"], "unknown");
    const std::string message = (*running->structured_content)["error"]["message"];
    EXPECT_NE(message.find("still being run by another server process"), std::string::npos) << message;
  }
  auto stale = recover(at - 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, core::ErrorKind::RevisionConflict);
  EXPECT_EQ(revision(), at);
  // The refused call left the attempt open: a stale revision stops the recovery before it abandons
  // anything.
  EXPECT_EQ(open_attempts(), 1);

  auto settled = recover(at);
  ASSERT_TRUE(settled) << settled.error().display();
  EXPECT_TRUE(settled->is_error);
  const Json& value = *settled->structured_content;
  EXPECT_EQ(value["write_outcome"], "not_committed");
  EXPECT_EQ(value["operation"]["status"], "recovered");
  EXPECT_EQ(value["error"]["code"], "MutationConflict");
  EXPECT_NE(value["next_action"].get<std::string>().find("abandoned"), std::string::npos);
  // The save attempt and the abandonment that the recovery wrote, in that order.
  ASSERT_EQ(value["domain_receipts"].size(), 2u) << value.dump();
  EXPECT_EQ(value["domain_receipts"][1]["event_type"], "checkpoint.abandoned");
  EXPECT_EQ(open_attempts(), 0);
  // Two writes happened, the abandonment and the recorded outcome: with `at` 7 the project ends at
  // 9. The replay below adds none.
  EXPECT_EQ(revision(), at + 2);
  EXPECT_EQ(status(), "recovered");
  auto again = recover(0);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ((*again->structured_content)["operation"]["replayed"], true);
  EXPECT_EQ(revision(), at + 2);
}

TEST(DomainReceipt, CountsOnlyTheToolsOwnEventTypes) {
  store::events::EventRecord event;
  struct Case {
    const char* tool;
    const char* type;
    bool proves;
  };
  // The same type can prove one tool's run and not another's: work.completed counts for
  // kiv_work_transition but not for kiv_session_claim, and note.added counts for kiv_event_append
  // but not for kiv_search.
  const Case cases[] = {
      {"kiv_event_append", "note.added", true},        {"kiv_event_append", "session.started", false},
      {"kiv_session_claim", "claim.released", true},   {"kiv_session_claim", "work.completed", false},
      {"kiv_work_transition", "work.completed", true}, {"kiv_search", "note.added", false},
  };
  for (const Case& c : cases) {
    event.event_type = c.type;
    // The tool's name converts to a CalledTool here, whose row then decides the answer.
    EXPECT_EQ(is_domain_receipt(c.tool, event), c.proves) << c.tool << " " << c.type;
  }
}

}  // namespace
}  // namespace kiv::mcp::requests
