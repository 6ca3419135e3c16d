/*
 * Exercises the recording and finding of management assessments on a project store, together with
 * the general lookups of work events and of events by id. The fixture's record() goes through the
 * real write path at the revision it has just read, while add_event() inserts rows with raw SQL so
 * that a test can choose revision and creation time itself. Where a refusal must leave the store
 * as it was, the tests compare the project revision or the event count.
 */
#include "store/management/management_events.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/event_payload/payloads.hpp"
#include "core/json/value.hpp"
#include "store/events/event_lookup.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::management {
namespace {

core::Json receipt(std::string request_key) {
  return core::codec::to_json(
      core::event_payload::ManagementAssessed{.request_key = std::move(request_key), .observer = "host"});
}

class ManagementEventsTest : public testing::ProjectStoreTest {
 protected:
  // Read afresh for each write, because an accepted write moves the revision on and the next one
  // has to name the new value.
  uint64_t revision() {
    return *store_.connection.query_value<uint64_t>("SELECT project_revision FROM projects WHERE id=?1", p_);
  }
  core::Result<events::EventRecord> record(const core::Json& payload) {
    return record_management_assessment(store_, p_, revision(), tid("S1"), tid("W1"), payload);
  }
  void add_event(std::string_view tag, std::optional<std::string_view> branch_tag, int revision,
                 int created_at) {
    // A missing branch becomes the bare SQL word NULL; if it were quoted like an id, the row would
    // hold the text 'NULL' as its branch.
    const std::string branch = branch_tag ? fmt::format("'{}'", tid(*branch_tag)) : "NULL";
    raw_exec(
        fmt::format("INSERT INTO events(id,project_id,work_item_id,branch_id,event_type,importance,summary,"
                    "payload_json,project_revision,created_at) VALUES('{}','{}','{}',{},'work.progressed',"
                    "'normal','s','{{}}',{},{})",
                    tid(tag), p_, tid("W1"), branch, revision, created_at));
  }
};

TEST_F(ManagementEventsTest, AcceptsAReceiptOfExactly64KiBAndRefusesOneByteMore) {
  // This is the size of the receipt with an empty key. The letter k needs no JSON escape, so each
  // one adds a single byte and 65536 - base of them land exactly on the limit.
  const size_t base = core::json::compact_size(receipt(""));
  const core::Json at_limit = receipt(std::string(kMaxReceiptBytes - base, 'k'));
  ASSERT_EQ(core::json::compact(at_limit).size(), 65536u);
  auto written = record(at_limit);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(written->event_type, "management.assessed");
  EXPECT_EQ(written->summary, "Assessed management intensity; completion policy unchanged");
  EXPECT_EQ(written->session_id, tid("S1"));
  EXPECT_EQ(revision(), 21u);

  auto refused = record(receipt(std::string(kMaxReceiptBytes - base + 1, 'k')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().text, "management receipt exceeds 64 KiB");
  EXPECT_EQ(revision(), 21u);

  auto not_object = record(core::Json::array());
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().text, "event requires a type, object payload and valid importance");
  // This payload is a small, well-formed object, so only its content can cause the refusal, which
  // has a different kind from the size error.
  auto secret = record(receipt("password=hunter2"));
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().kind, core::ErrorKind::RuleViolation);
}

TEST_F(ManagementEventsTest, AnEndedSessionRecordsNothing) {
  // The raw update ends the session without adding an event, so the count below must still be
  // zero.
  raw_exec(fmt::format("UPDATE sessions SET status='ended' WHERE id='{}'", tid("S1")));
  auto refused = record(receipt("r1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::InvalidTransition);
  EXPECT_EQ(raw_int("SELECT count(*) FROM events"), 0);
}

TEST_F(ManagementEventsTest, FindsTheNewestReceiptOfARequest) {
  ASSERT_TRUE(record(receipt("r1")));
  auto second = record(receipt("r1"));
  ASSERT_TRUE(second);
  // This receipt is now the newest of the work item, so the search for r1 must filter by key
  // before it takes the newest.
  ASSERT_TRUE(record(receipt("r2")));
  auto found = find_management_event(store_.connection, p_, tid("W1"), "r1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, second->id);
  auto missing = find_management_event(store_.connection, p_, tid("W1"), "r3");
  // Finding nothing is a success that holds no event, so the result and the optional inside it are
  // checked separately.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(ManagementEventsTest, FindsTheNewestWorkEventOnTheGivenBranchOnly) {
  raw_exec(
      fmt::format("INSERT INTO branches(id,project_id,name,fork_project_revision,status,revision) "
                  "VALUES('{}','{}','b1',1,'active',1)",
                  tid("B1"), p_));
  // All three share revision 5. Creation time rules out E2 (9 against 10), and E1 and E3 tie,
  // which needs a further tie-break. Inserting E2 last keeps plain insertion order from giving the
  // expected E3.
  add_event("E1", std::nullopt, 5, 10);
  add_event("E3", std::nullopt, 5, 10);
  add_event("E2", std::nullopt, 5, 9);
  // E4 is newer by revision and by time, so it would win the first lookup if the branch were
  // ignored.
  add_event("E4", "B1", 6, 20);
  auto baseline = events::find_work_event(store_.connection, p_, tid("W1"), std::nullopt, "work.progressed");
  ASSERT_TRUE(baseline && *baseline) << (baseline ? "" : baseline.error().text);
  EXPECT_EQ((*baseline)->id, tid("E3"));
  auto on_branch = events::find_work_event(store_.connection, p_, tid("W1"), tid("B1"), "work.progressed");
  ASSERT_TRUE(on_branch && *on_branch);
  EXPECT_EQ((*on_branch)->id, tid("E4"));
  auto other_type = events::find_work_event(store_.connection, p_, tid("W1"), std::nullopt, "work.blocked");
  ASSERT_TRUE(other_type);
  EXPECT_FALSE(*other_type);

  // Unlike the find functions, get_event reports an absent id as an error.
  auto missing = events::get_event(store_.connection, p_, tid("E9"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "event " + tid("E9"));
}

}  // namespace
}  // namespace kiv::store::management
