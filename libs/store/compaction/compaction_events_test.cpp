/*
 * Runs the compaction writes against a project store and checks what they return, what they leave
 * in the log and how far the project revision moves. The fixture's helpers always act on session
 * S1 at the current project revision, so a refusal comes from the rule under test unless a test
 * passes a stale revision on purpose. Sessions without work, ended sessions and an unreadable
 * observation are set up with raw SQL. The last test stands apart and needs no store: it fixes the
 * JSON text of an artifact draft.
 */
#include "store/compaction/compaction_events.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "store/compaction/artifact_draft.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::compaction {
namespace {

using core::compaction::CompactionObservation;
using core::compaction::CompactionPolicy;

// A fixed time in Unix milliseconds, so ordering tests can step slightly before or after it
// without reading the clock.
constexpr int64_t kAt = 1'700'000'000'000;

// Id, sequence and time are what the ordering rules look at; the rest is constant, so two calls
// with equal arguments give identical reports.
CompactionObservation observation(std::string id, uint64_t sequence, int64_t at = kAt) {
  return CompactionObservation{.compaction_id = std::move(id),
                               .sequence = sequence,
                               .observed_at = at,
                               .model = "model-x",
                               .source = "host",
                               .before_tokens = 9000,
                               .after_tokens = 1000};
}

class CompactionEventsTest : public testing::ProjectStoreTest {
 protected:
  uint64_t revision() {
    return *store_.connection.query_value<uint64_t>("SELECT project_revision FROM projects WHERE id=?1", p_);
  }
  // Leaving out the expected revision uses the current one. Passing it explicitly is how a test
  // plays a caller that has fallen behind.
  core::Result<CompactionEventWrite> observe(const CompactionObservation& o, uint8_t percent = 80,
                                             std::optional<uint64_t> expected = std::nullopt) {
    return record_compaction_observation(store_, p_, expected.value_or(revision()), tid("S1"), o,
                                         CompactionPolicy{percent});
  }
  // For steps that must succeed. A failure is recorded but does not stop the test, which goes on
  // with an empty event.
  CompactionEventWrite observe_ok(const CompactionObservation& o) {
    auto written = observe(o);
    EXPECT_TRUE(written) << written.error().text;
    return written ? std::move(*written) : CompactionEventWrite{};
  }
  core::Result<CompactionEventWrite> defer(const std::string& observation_event_id) {
    return record_compaction_deferral(store_, p_, revision(), tid("S1"), observation_event_id);
  }
  // Takes any result type, as writes and listings return different ones. The assertion leaves only
  // this helper, so the calling test continues after a mismatch.
  static void expect_error(const auto& result, core::ErrorKind kind, std::string_view text) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, kind);
    EXPECT_EQ(result.error().text, text);
  }
};

TEST_F(CompactionEventsTest, RecordsAnObservationOnceAndReplaysAnIdenticalReport) {
  const CompactionEventWrite first = observe_ok(observation("c1", 1));
  EXPECT_FALSE(first.replayed);
  // One event was added to a project that stood at 20.
  EXPECT_EQ(revision(), 21u);
  EXPECT_EQ(first.event.event_type, "client.compaction_observed");
  EXPECT_EQ(first.event.importance, "low");
  EXPECT_EQ(first.event.summary, "Recorded completed native compaction; no session switch performed");
  EXPECT_EQ(first.event.work_item_id, tid("W1"));
  EXPECT_EQ(first.event.session_id, tid("S1"));
  EXPECT_EQ(first.event.payload.at("policy"),
            core::Json::parse(R"({"post_compaction_threshold_percent":80})"));
  // All thirteen members are stored although the helper sets seven; the unset ones, such as usage,
  // are null.
  EXPECT_EQ(first.event.payload.at("observation").size(), 13u);
  EXPECT_TRUE(first.event.payload.at("observation").at("usage").is_null());

  // Even with a stale expected revision the repeat is answered from the log.
  auto again = observe(observation("c1", 1), 80, 3);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->event.id, first.event.id);
  // Still 21, which shows that the repeat wrote nothing.
  EXPECT_EQ(revision(), 21u);

  // The observation is identical and only the threshold differs, 70 against the stored 80.
  expect_error(observe(observation("c1", 1), 70), core::ErrorKind::SourceConflict,
               "compaction_id already binds different observations or policy");
  // Now the policy matches and a single member of the observation differs.
  CompactionObservation other_model = observation("c1", 1);
  other_model.model = "model-y";
  expect_error(observe(other_model), core::ErrorKind::SourceConflict,
               "compaction_id already binds different observations or policy");
}

TEST_F(CompactionEventsTest, KeepsObservationsInOrder) {
  observe_ok(observation("c1", 5, kAt));
  // A later time does not make up for a repeated sequence number, and in the next case a higher
  // number does not make up for an earlier time.
  expect_error(observe(observation("c2", 5, kAt + 10)), core::ErrorKind::SourceConflict,
               "out-of-order compaction; latest observation was retained");
  expect_error(observe(observation("c2", 6, kAt - 1)), core::ErrorKind::SourceConflict,
               "out-of-order compaction; latest observation was retained");
  EXPECT_EQ(revision(), 21u);
  // The same c2 is accepted at sequence 6 with a time equal to the stored one. Its two refusals
  // left no trace, so it counts as new and takes revision 22.
  EXPECT_FALSE(observe_ok(observation("c2", 6, kAt)).replayed);
  EXPECT_EQ(revision(), 22u);

  auto listed = list_compaction_observations(store_.connection, p_, tid("S1"), 100);
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->front().payload.at("observation").at("compaction_id"), "c2");
  auto one = list_compaction_observations(store_.connection, p_, tid("S1"), 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  // The values just outside each end of the range; 1 and 100 were accepted above.
  for (uint64_t limit : {0u, 101u})
    expect_error(list_compaction_observations(store_.connection, p_, tid("S1"), limit),
                 core::ErrorKind::InvalidInput, "compaction limit must be 1..100");
  expect_error(list_compaction_observations(store_.connection, p_, tid("S9"), 5), core::ErrorKind::NotFound,
               "session " + tid("S9"));
}

TEST_F(CompactionEventsTest, AnUnreadableStoredObservationIsAJsonError) {
  // Stored at revision 20, the project's current one, as the session's newest observation. Its
  // only member is an unknown key, so it cannot be read when the next report is compared with it.
  raw_exec(
      fmt::format("INSERT INTO events(id,project_id,work_item_id,session_id,event_type,importance,summary,"
                  "payload_json,project_revision,created_at) VALUES('{}','{}','{}','{}',"
                  "'client.compaction_observed','low','s','{{\"observation\":{{\"extra\":1}}}}',20,0)",
                  tid("EV"), p_, tid("W1"), tid("S1")));
  auto written = observe(observation("c1", 1));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, core::ErrorKind::Json);
  // The failed check stopped the write, so the revision is unchanged.
  EXPECT_EQ(revision(), 20u);
}

TEST_F(CompactionEventsTest, RefusesASessionWithoutWorkAndAnInactiveSession) {
  // S2 is active and differs from a usable session only in having no work item.
  raw_exec(
      fmt::format("INSERT INTO sessions(id,project_id,agent_id,provider,model,status,started_at,"
                  "start_project_revision,revision) VALUES('{}','{}','a','p','m','active',0,7,1)",
                  tid("S2"), p_));
  // Calls the function directly because the helper is tied to S1.
  auto unbound = record_compaction_observation(store_, p_, revision(), tid("S2"), observation("c1", 1),
                                               CompactionPolicy{80});
  expect_error(unbound, core::ErrorKind::InvalidInput, "compaction requires a work-bound session");

  // Stored while S1 is still active, to give the later deferral and replay something to refer to.
  const CompactionEventWrite stored = observe_ok(observation("c1", 1));
  raw_exec(fmt::format("UPDATE sessions SET status='ended' WHERE id='{}'", tid("S1")));
  // A new compaction_id misses the replay lookup, so the report reaches the transaction, where the
  // ended session is refused.
  auto ended = observe(observation("c2", 2));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, core::ErrorKind::InvalidTransition);
  EXPECT_EQ(ended.error().text, fmt::format("session {} is ended", tid("S1")));
  auto deferral = defer(stored.event.id);
  ASSERT_FALSE(deferral);
  EXPECT_EQ(deferral.error().kind, core::ErrorKind::InvalidTransition);
  // The replay path still answers for the ended session.
  auto replay = observe(observation("c1", 1));
  ASSERT_TRUE(replay) << replay.error().text;
  EXPECT_TRUE(replay->replayed);
}

TEST_F(CompactionEventsTest, DefersOnlyTheNewestObservationAndOnce) {
  const CompactionEventWrite older = observe_ok(observation("c1", 1));
  auto first = defer(older.event.id);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_FALSE(first->replayed);
  EXPECT_EQ(first->event.summary, "Deferred session-switch suggestion until the next compaction observation");
  EXPECT_EQ(first->event.payload.at("observation_event_id"), older.event.id);
  // The second deferral returns the first one's event instead of adding another.
  auto second = defer(older.event.id);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->replayed);
  EXPECT_EQ(second->event.id, first->event.id);

  // A deferral covers one observation only: c2 starts without one, while the deferral of c1 stays
  // findable.
  const CompactionEventWrite newer = observe_ok(observation("c2", 2));
  auto none = find_compaction_deferral(store_.connection, p_, tid("S1"), newer.event.id);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto found = find_compaction_deferral(store_.connection, p_, tid("S1"), older.event.id);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, first->event.id);

  // Once c3 is stored, c2 can no longer be deferred, although it never was and was the newest a
  // moment ago.
  const CompactionEventWrite newest = observe_ok(observation("c3", 3));
  expect_error(defer(newer.event.id), core::ErrorKind::SourceConflict,
               "defer requires the latest observation in this session");
  EXPECT_TRUE(defer(newest.event.id));
}

TEST(ArtifactDraft, WritesItsSixMembers) {
  const ArtifactDraft draft{.artifact_type = "log",
                            .locator = "logs/run.txt",
                            .sha256 = std::string(64, 'a'),
                            .size = 0,
                            .mime = "text/plain",
                            .source_event_id = "01ARZ3NDEKTSV4RRFFQ69G5FAV"};
  // The members come out in alphabetical order, not in the order of the struct, and a size of 0 is
  // written rather than left out.
  EXPECT_EQ(
      core::json::compact(core::codec::to_json(draft)),
      fmt::format(R"({{"artifact_type":"log","locator":"logs/run.txt","mime":"text/plain","sha256":"{}",)"
                  R"("size":0,"source_event_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV"}})",
                  std::string(64, 'a')));
}

}  // namespace
}  // namespace kiv::store::compaction
