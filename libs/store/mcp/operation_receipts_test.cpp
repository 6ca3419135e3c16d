/*
 * Tests the life of an operation receipt: which identities may start, that one start takes one
 * outcome, how large a result may be, and which events are listed for an operation. The helpers
 * write at the revision just read, so a refusal comes from the receipt rules and not from an
 * outdated revision. Several cases compare revisions before and after, since an accepted write
 * adds exactly one and a refused one adds none.
 */
#include "store/mcp/operation_receipts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "store/events/events.hpp"
#include "store/events/write_transaction.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::mcp {
namespace {

using core::Json;

// A SHA-256 digest has 64 hex digits, so this passes the form check without anything being hashed.
const std::string kFingerprint(64, 'a');

class OperationReceiptsTest : public testing::ProjectStoreTest {
 protected:
  uint64_t revision() {
    return *store_.connection.query_value<uint64_t>("SELECT project_revision FROM projects WHERE id=?1", p_);
  }
  // The defaults form a valid identity, so a test spells out only the part it is about.
  core::Result<ReceiptWrite> start(const std::string& request_id, const std::string& client = "c",
                                   const std::string& tool = "kiv_event_append",
                                   const std::string& fingerprint = kFingerprint) {
    return record_operation_started(store_, p_, revision(), client, request_id, tool, fingerprint);
  }
  // If the start fails, the test is marked as failed and gets an empty operation, so it runs on
  // without touching a missing value.
  core::session::McpOperation started(const std::string& request_id) {
    auto written = start(request_id);
    EXPECT_TRUE(written) << written.error().display();
    return written ? written->operation : core::session::McpOperation{};
  }
};

TEST_F(OperationReceiptsTest, RefusesIdentitiesOutOfForm) {
  struct Case {
    const char* what;
    std::string client, request_id, tool, fingerprint;
    bool accepted;
  };
  // Each refused row breaks a single rule, so no other rule can hide it. The accepted rows are
  // really stored and need different request ids; the refused ones can share "r" because it is
  // never recorded.
  const Case cases[] = {
      {"request id of 256 bytes", "c", std::string(256, 'r'), "t", kFingerprint, true},
      {"upper-case fingerprint", "c", "r-upper", "t", std::string(64, 'A'), true},
      {"request id of 257 bytes", "c", std::string(257, 'r'), "t", kFingerprint, false},
      {"empty request id", "c", "", "t", kFingerprint, false},
      {"blank request id", "c", "   ", "t", kFingerprint, false},
      {"client of 129 bytes", std::string(129, 'c'), "r", "t", kFingerprint, false},
      {"blank client", " ", "r", "t", kFingerprint, false},
      {"tool of 129 bytes", "c", "r", std::string(129, 't'), kFingerprint, false},
      {"fingerprint of 63 digits", "c", "r", "t", std::string(63, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken inside the loop because the accepted rows move the revision on for the rows after
    // them.
    const uint64_t before = revision();
    auto written = start(c.request_id, c.client, c.tool, c.fingerprint);
    if (c.accepted) {
      ASSERT_TRUE(written) << written.error().display();
      EXPECT_EQ(revision(), before + 1);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().display(), "invalid input: invalid MCP request identity");
      EXPECT_EQ(revision(), before);
    }
  }
}

TEST_F(OperationReceiptsTest, StartsOnceAndRecordsOneOutcome) {
  const uint64_t e = revision();
  const core::session::McpOperation operation = started("r1");
  EXPECT_EQ(operation.expected_revision, e);
  EXPECT_EQ(operation.started_revision, e + 1);
  EXPECT_EQ(operation.status, kStarted);

  // Tool and fingerprint are the same as before and the revision is current, so the identity alone
  // causes the conflict.
  auto again = start("r1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, core::ErrorKind::SourceConflict);
  EXPECT_EQ(revision(), e + 1);

  // The 12 plays the revision that the tool itself reported. The outcome event lands at e + 2, so
  // 12 moves to the domain member and e + 2 takes its place.
  auto outcome = record_operation_outcome(store_, p_, revision(), operation, Json{{"project_revision", 12}},
                                          false, false);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->event.event_type, "mcp.operation_finished");
  EXPECT_EQ((*outcome->operation.result)["domain_project_revision"], 12);
  EXPECT_EQ((*outcome->operation.result)["project_revision"], e + 2);

  auto current = read_operation_receipt(store_.connection, p_, "c", "r1");
  ASSERT_TRUE(current);
  ASSERT_TRUE(*current);
  EXPECT_EQ((*current)->status, kFinished);
  EXPECT_EQ((*current)->is_error, false);
  // Request ids belong to their client, so another client with the same id has no receipt.
  auto other_client = read_operation_receipt(store_.connection, p_, "other", "r1");
  ASSERT_TRUE(other_client);
  EXPECT_FALSE(*other_client);

  // The copy in `operation` still says "started", yet the write is refused, because the stored
  // receipt decides. Asking for a recovered outcome instead of a finished one makes no difference.
  auto second = record_operation_outcome(store_, p_, revision(), operation, Json::object(), false, true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(),
            "source fingerprint conflict: MCP request already has an outcome; query its receipt");
  EXPECT_EQ(revision(), e + 2);
}

TEST_F(OperationReceiptsTest, BoundsTheRecordedResultAt8MiB) {
  const core::session::McpOperation operation = started("big");
  // The result is measured as given; its revision members are added inside the write.
  const size_t frame = core::json::compact_size(Json{{"x", ""}});
  // The frame `{"x":""}` takes 8 bytes and each x adds one, so the limit minus the frame, plus
  // one, is a single byte too many.
  auto over = record_operation_outcome(store_, p_, revision(), operation,
                                       Json{{"x", std::string(kMaxReceiptResultBytes - frame + 1, 'x')}},
                                       false, false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "invalid input: MCP result receipt exceeds 8 MiB");
  // The refused outcome left the receipt in its started state, so the same operation can still
  // take this one.
  auto at =
      record_operation_outcome(store_, p_, revision(), operation,
                               Json{{"x", std::string(kMaxReceiptResultBytes - frame, 'x')}}, false, false);
  ASSERT_TRUE(at) << at.error().display();
}

TEST_F(OperationReceiptsTest, ListsCorrelatedEventsOldestFirst) {
  const core::session::McpOperation operation = started("corr");
  for (int i = 0; i < 2; ++i) {
    // The operation id reaches the events through this context on the store handle; the note
    // itself does not mention it. It is set after the start was recorded, so the start is not
    // among the two events listed.
    store_.mcp_operation = opening::McpOperationContext{p_, operation.id};
    events::NewEvent note = events::new_event("note.added", "a note");
    // The callback adds nothing to the event, so the id that the listing finds must come from the
    // write transaction.
    auto appended = events::run_write_transaction(
        store_, p_, revision(), std::move(note),
        [](sqlite::Connection&, uint64_t, events::NewEvent&) { return core::Status{}; });
    ASSERT_TRUE(appended) << appended.error().display();
  }
  auto listed = list_operation_events(store_.connection, p_, operation.id, 1000);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_LT((*listed)[0].project_revision, (*listed)[1].project_revision);
  // These are the nearest values outside the range 1..1000 that the listing accepts.
  for (uint64_t limit : {uint64_t{0}, uint64_t{1001}}) {
    auto refused = list_operation_events(store_.connection, p_, operation.id, limit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "invalid input: operation event limit must be 1..1000");
  }
}

}  // namespace
}  // namespace kiv::store::mcp
