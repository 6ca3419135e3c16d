#include "kiv-mcp/requests/operation_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json/value.hpp"
#include "kiv-mcp/requests/testing/receipts.hpp"
#include "store/events/write_transaction.hpp"

namespace kiv::mcp::requests {
namespace {

using core::Json;

constexpr const char* kProject = testing::kReceiptProject;

// An identified append of client "c" left started, as a server killed after its run leaves it.
class OperationToolsTest : public testing::ReceiptStoreTest {
 protected:
  void SetUp() override {
    ReceiptStoreTest::SetUp();
    auto started = store::mcp::record_operation_started(store_, kProject, revision(), "c", "r1",
                                                        "kiv_event_append", std::string(64, 'f'));
    ASSERT_TRUE(started) << started.error().display();
    operation_ = started->operation;
  }

  // A custom event correlated with the started operation, as its run appends it.
  void append_correlated(const std::string& type) {
    store::events::ScopedMcpOperation scoped({kProject, operation_.id});
    auto appended = store::events::run_write_transaction(
        store_, kProject, revision(), store::events::new_event(type, "note"),
        [](store::sqlite::Connection&, uint64_t, store::events::NewEvent&) { return core::Status{}; });
    ASSERT_TRUE(appended) << appended.error().display();
  }
  std::string status() { return ReceiptStoreTest::status("c", "r1"); }
  core::Result<hub::ToolResult> recover(uint64_t expected, std::string_view client = "c") {
    return recover_operation(root_, Json{{"request_id", "r1"}, {"expected_revision", expected}}, client);
  }

  core::session::McpOperation operation_;
};

TEST_F(OperationToolsTest, InspectsOnlyTheCallersRequests) {
  append_correlated("note.added");
  auto seen = inspect_operation(root_, Json{{"request_id", "r1"}}, "c");
  ASSERT_TRUE(seen) << seen.error().display();
  EXPECT_FALSE(seen->is_error);
  const Json& view = *seen->structured_content;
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

// Without a correlated event, and then with two, nothing proves the outcome.
TEST_F(OperationToolsTest, LeavesAnUnprovenOutcomeUnknown) {
  for (int events = 0; events <= 2; events += 2) {
    SCOPED_TRACE(events);
    for (int i = 0; i < events; ++i) append_correlated("note.added");
    const uint64_t before = revision();
    auto unknown = recover(before);
    ASSERT_TRUE(unknown) << unknown.error().display();
    EXPECT_TRUE(unknown->is_error);
    EXPECT_EQ((*unknown->structured_content)["write_outcome"], "unknown");
    EXPECT_EQ((*unknown->structured_content)["error"]["code"], "MutationConflict");
    EXPECT_EQ(revision(), before);
    EXPECT_EQ(status(), "started");
  }
}

TEST(DomainReceipt, CountsOnlyTheToolsOwnEventTypes) {
  store::events::EventRecord event;
  struct Case {
    const char* tool;
    const char* type;
    bool proves;
  };
  const Case cases[] = {
      {"kiv_event_append", "note.added", true},        {"kiv_event_append", "session.started", false},
      {"kiv_session_claim", "claim.released", true},   {"kiv_session_claim", "work.completed", false},
      {"kiv_work_transition", "work.completed", true}, {"kiv_search", "note.added", false},
  };
  for (const Case& c : cases) {
    event.event_type = c.type;
    EXPECT_EQ(is_domain_receipt(c.tool, event), c.proves) << c.tool << " " << c.type;
  }
}

}  // namespace
}  // namespace kiv::mcp::requests
