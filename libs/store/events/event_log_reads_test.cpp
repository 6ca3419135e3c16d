/*
 * Checks event summaries and the recovery reads against rows inserted with raw SQL, then the
 * choice among candidate checkpoints as a plain function without a store. The store tests build up
 * state step by step, so the order of inserts and expectations within them matters.
 */
#include "store/events/event_log_reads.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/opening/store_open.hpp"
#include "store/sessions/session_log_reads.hpp"
#include "store/testing/schema_fixtures.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::events {
namespace {

class StoreReadsTest : public testing::ProjectStoreTest {
 protected:
  // Reads the row anew on each call, so a change made by raw SQL in between is seen.
  sessions::SessionRecord session() { return *sessions::get_session(store_.connection, p_, tid("S1")); }
  // Skips the normal write path, its checks and its filling in of work item and branch, which stay
  // NULL. The texts are pasted into the SQL, so they must not contain a single quote. created_at
  // is 0 throughout, which leaves the revision to order the events.
  void add_event(std::string_view tag, std::string_view type, std::string_view summary,
                 std::string_view payload, int revision) {
    raw_exec(
        fmt::format("INSERT INTO events(id,project_id,session_id,event_type,importance,summary,payload_json,"
                    "project_revision,created_at) VALUES('{}','{}','{}','{}','normal','{}','{}',{},0)",
                    tid(tag), p_, tid("S1"), type, summary, payload, revision));
  }
};

TEST_F(StoreReadsTest, EventSummaryCutsLongTextAndKeepsOnlyTextReferences) {
  // One character over the limit, against exactly 240 in E2: the pair pins the boundary at which
  // the ellipsis appears. The numeric source_id and the text "c" show that the type of a reference
  // is tested, not its form.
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
  // With no resume event yet, this is the session's own start revision, 7, which also bounds the
  // values below.
  EXPECT_EQ(*sessions::session_recovery_revision(store_.connection, p_, session()), 7u);
  add_event("E1", "session.resumed", "Resumed", R"({"recovery_after_revision":5})", 8);
  EXPECT_EQ(*sessions::session_recovery_revision(store_.connection, p_, session()), 5u);
  // E2 has the higher project revision, so it is the one read. Its 9 lies past the start at 7, and
  // the valid 5 in E1 must not be used instead.
  add_event("E2", "session.resumed", "Resumed", R"({"recovery_after_revision":9})", 9);
  auto invalid = sessions::session_recovery_revision(store_.connection, p_, session());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text, "invalid session recovery revision");

  // Nothing has been saved or handed over yet, so the search ends empty, without an error.
  EXPECT_EQ(*sessions::find_session_recovery_checkpoint(store_.connection, p_, session()), std::nullopt);
  raw_exec(fmt::format(
      "INSERT INTO checkpoints(id,session_id,project_revision,context_hash,digest,next_action,"
      "open_loops_json,changed_entities_json,revision,created_at) VALUES('{}','{}',12,'h','d','n',"
      "'[\"loop\"]','[]',1,5)",
      tid("C1"), tid("S1")));
  // Links the checkpoint to the session; from here on the lookup takes the path of the session's
  // own checkpoint.
  raw_exec(fmt::format("UPDATE sessions SET last_checkpoint_id='{}'", tid("C1")));
  auto found = sessions::find_session_recovery_checkpoint(store_.connection, p_, session());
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

TEST(RecoveryCheckpointCandidates, NewestByRevisionTimeAndIdWithTheLaterWinningTies) {
  auto checkpoint = [](std::string id, uint64_t revision, int64_t created_at) {
    sessions::CheckpointRecord c;
    c.id = std::move(id);
    c.project_revision = revision;
    c.created_at = created_at;
    return c;
  };
  const auto low = checkpoint(testing::id26("0C1"), 12, 900);
  const auto high = checkpoint(testing::id26("0C2"), 15, 100);
  EXPECT_EQ(sessions::recovery_checkpoint_candidates(low, high).id, high.id);
  // The same pair in reverse order, to show that position decides nothing unless the keys are
  // equal.
  EXPECT_EQ(sessions::recovery_checkpoint_candidates(high, low).id, high.id);
  EXPECT_EQ(sessions::recovery_checkpoint_candidates(low, std::nullopt, high).id, high.id);
  EXPECT_EQ(sessions::recovery_checkpoint_candidates(low, std::nullopt).id, low.id);
  // Same revision: the later creation, then the greater id (a lower-case id compares as its value).
  const auto later = checkpoint(testing::id26("0C0"), 12, 901);
  // `later` has the smaller id but was created at 901 against 900, so time must be compared before
  // id.
  EXPECT_EQ(sessions::recovery_checkpoint_candidates(low, later).id, later.id);
  const auto greater = checkpoint("01ARZ3NDEKTSV4RRFFQ69G5FZZ", 12, 900);
  const auto smaller = checkpoint("01arz3ndektsv4rrffq69g5fav", 12, 900);
  // As raw bytes the lower-case id would sort after the upper-case one; the expected result holds
  // only if ids are compared in canonical form.
  EXPECT_EQ(sessions::recovery_checkpoint_candidates(greater, smaller).id, greater.id);
  EXPECT_EQ(sessions::recovery_checkpoint_candidates(smaller, greater).id, greater.id);
  // Identical keys: the later candidate.
  auto twin = low;
  // The digest is not part of the key, so it reveals which of two equal candidates was returned.
  twin.digest = "second";
  EXPECT_EQ(sessions::recovery_checkpoint_candidates(low, twin).digest, "second");
  // The third argument ties with the twin and replaces it in turn, bringing back the empty digest
  // of `low`.
  EXPECT_EQ(sessions::recovery_checkpoint_candidates(low, twin, low).digest, "");
}

}  // namespace
}  // namespace kiv::store::events
