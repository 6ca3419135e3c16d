/*
 * Records observations and deferrals in the fixture's store and checks the JSON that the
 * evaluation returns for them. The helpers supply the current revision and the fixture's session,
 * so a test states only what it varies. The table tests start a new session for each row, because
 * an observation left by an earlier row would become the previous one and change the delta. Other
 * tests depend on the order of their reports, since replay, conflict and deferral are all judged
 * against what the session already holds.
 */
#include "runtime/compaction/compaction_guidance.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/ulid.hpp"
#include "runtime/testing/session_project.hpp"

namespace kiv::runtime::compaction {
namespace {

using core::compaction::CompactionObservation;
using core::compaction::CompactionPolicy;
using core::compaction::CompactionTrigger;
using core::compaction::ContextMeasurementBasis;
using core::compaction::ContextMeasurementScope;

// A fixed base for `observed_at`. measured() adds the sequence to it, so a higher sequence is also
// a later time and the clock plays no part.
constexpr int64_t kAt = 1'700'000'000'000;

// An observation that meets every condition for an occupancy figure: automatic, reported by the
// host, over the full request. A test can then change a single field and attribute the outcome to
// it. `before_tokens` equals the window, as if the context had been full.
CompactionObservation measured(std::string id, uint64_t sequence, uint64_t after, uint64_t window) {
  return CompactionObservation{.compaction_id = std::move(id),
                               .sequence = sequence,
                               .observed_at = kAt + static_cast<int64_t>(sequence),
                               .trigger = CompactionTrigger::Automatic,
                               .model = "model-x",
                               .source = "host",
                               .measurement_scope = ContextMeasurementScope::FullRequest,
                               .measurement_basis = ContextMeasurementBasis::HostReported,
                               .before_tokens = window,
                               .after_tokens = after,
                               .context_window_tokens = window};
}

class CompactionGuidanceTest : public testing::SessionProjectTest {
 protected:
  // What the programs answer for a recorded observation or deferral.
  static core::Result<core::Json> answer_of(core::Result<RecordedCompaction> recorded) {
    // The error is passed on unchanged, so expect_error can check the kind and text that the
    // recording gave.
    if (!recorded) return core::fail(recorded.error());
    return recorded_compaction_view(*recorded);
  }
  // Without a threshold no policy is sent at all, which exercises the default; passing 50 sends
  // one explicitly. An empty session id means the fixture's own session.
  core::Result<core::Json> observe(const CompactionObservation& o, std::optional<uint8_t> threshold,
                                   const std::string& session = {}) {
    std::optional<CompactionPolicy> policy;
    if (threshold) policy = CompactionPolicy{*threshold};
    // revision() is read for each call, so every write names the revision as it stands, even after
    // earlier writes in the same test moved it.
    return answer_of(record_compaction_observation(
        store_, root_, {session.empty() ? session_ : session, revision(), o, policy}));
  }
  // For reports that must succeed. EXPECT does not stop the test, so a failed report returns an
  // empty Json instead of dereferencing a result that holds no value.
  core::Json observed(const CompactionObservation& o, std::optional<uint8_t> threshold = std::nullopt,
                      const std::string& session = {}) {
    auto answer = observe(o, threshold, session);
    EXPECT_TRUE(answer) << answer.error().display();
    return answer ? *answer : core::Json();
  }
  core::Result<core::Json> defer(const std::string& event_id) {
    // The braces fill the fields by position: here the event id comes before the revision, while
    // the observation request has the revision second.
    return answer_of(record_compaction_deferral(store_, root_, {session_, event_id, revision()}));
  }
  core::Json evaluated(bool include_observation = false, const std::string& session = {}) {
    auto result = evaluate_compaction_guidance(store_, root_, session.empty() ? session_ : session,
                                               include_observation);
    EXPECT_TRUE(result) << result.error().display();
    return result ? *result : core::Json();
  }
  // ASSERT needs a function returning void and leaves only this helper, so the test goes on after
  // a failed check. The return also keeps the lines below from reading the error of a result that
  // succeeded.
  static void expect_error(const auto& result, core::ErrorKind kind, std::string_view text) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, kind);
    EXPECT_EQ(result.error().text, text);
  }
};

TEST_F(CompactionGuidanceTest, ASessionWithoutObservationsHasNoMeasurement) {
  const core::Json expected = {
      {"freshness_basis", "runtime_records_only"},
      {"guidance",
       {{"when", "Post-compaction full-request usage or effective window is unknown"},
        {"basis", "Summary length and cumulative billed tokens cannot establish occupancy"},
        {"next_action",
         "Continue existing workflow; have the host report available full-request metrics without guessing"},
        {"recheck", "Next completed compaction with comparable host measurements"}}},
      {"native_compaction", "unchanged"},
      {"observation_event_id", nullptr},
      {"ok", true},
      {"policy", {{"post_compaction_threshold_percent", 50}}},
      {"post_compaction_percent", nullptr},
      {"previous_delta_percentage_points", nullptr},
      {"project_id", project_},
      {"project_revision", revision()},
      {"read_only", true},
      {"session", session_},
      {"session_switch_performed", false},
      {"state", "measurement_missing"},
      {"version", 1}};
  // Comparing the complete text catches an added or missing key as well as a wrong value.
  EXPECT_EQ(core::json::compact(evaluated()), core::json::compact(expected));

  // The flag adds exactly these four keys. Three of them are null because the session has no
  // observation, and the basis text is there regardless.
  core::Json with_observation = expected;
  with_observation["deferral_event_id"] = nullptr;
  with_observation["measurement_basis"] =
      "host_reported_not_independently_verified; absent costs/durations remain unknown";
  with_observation["observation"] = nullptr;
  with_observation["previous_observation"] = nullptr;
  EXPECT_EQ(core::json::compact(evaluated(true)), core::json::compact(with_observation));
}

TEST_F(CompactionGuidanceTest, OccupancyAgainstTheThresholdDecidesTheState) {
  const std::string handoff_when =
      "Same model/window; completed automatic compaction is at or above threshold";
  const std::string continue_when = "Same model/window; completed automatic compaction is below threshold";
  struct Case {
    const char* name;
    uint64_t after;
    std::optional<uint64_t> window;
    ContextMeasurementBasis basis;
    ContextMeasurementScope scope;
    CompactionTrigger trigger;
    std::optional<uint8_t> threshold;
    const char* state;
    std::optional<double> percent;
    std::string when;
    std::string guidance_basis;
  };
  using B = ContextMeasurementBasis;
  using S = ContextMeasurementScope;
  using T = CompactionTrigger;
  // 125000 of 200000 tokens is 62.5%, which 60 and 70 bracket, while 100000 is exactly 50% and
  // against 50 and 51 pins down that reaching the threshold counts. The next three rows each take
  // away one condition of the measurement and lose the percentage. The manual row keeps its 62.5%
  // and still gets its own state.
  const Case cases[] = {
      {"above the default threshold", 125000, 200000, B::HostReported, S::FullRequest, T::Automatic,
       std::nullopt, "handoff_candidate", 62.5, handoff_when,
       "Host-reported post-compaction occupancy 62.5%; threshold 50% (heuristic)"},
      {"above 60", 125000, 200000, B::HostReported, S::FullRequest, T::Automatic, 60, "handoff_candidate",
       62.5, handoff_when, "Host-reported post-compaction occupancy 62.5%; threshold 60% (heuristic)"},
      {"below 70", 125000, 200000, B::HostReported, S::FullRequest, T::Automatic, 70, "continue", 62.5,
       continue_when, "Host-reported post-compaction occupancy 62.5%; threshold 70% (heuristic)"},
      {"exactly at the threshold", 100000, 200000, B::HostReported, S::FullRequest, T::Automatic, 50,
       "handoff_candidate", 50.0, handoff_when,
       "Host-reported post-compaction occupancy 50.0%; threshold 50% (heuristic)"},
      {"just below", 100000, 200000, B::HostReported, S::FullRequest, T::Automatic, 51, "continue", 50.0,
       continue_when, "Host-reported post-compaction occupancy 50.0%; threshold 51% (heuristic)"},
      {"estimated", 125000, 200000, B::Estimated, S::FullRequest, T::Automatic, 50, "measurement_missing",
       std::nullopt, "Post-compaction full-request usage or effective window is unknown",
       "Summary length and cumulative billed tokens cannot establish occupancy"},
      {"history only", 125000, 200000, B::HostReported, S::HistoryOnly, T::Automatic, 50,
       "measurement_missing", std::nullopt,
       "Post-compaction full-request usage or effective window is unknown",
       "Summary length and cumulative billed tokens cannot establish occupancy"},
      {"unknown window", 125000, std::nullopt, B::HostReported, S::FullRequest, T::Automatic, 50,
       "measurement_missing", std::nullopt,
       "Post-compaction full-request usage or effective window is unknown",
       "Summary length and cumulative billed tokens cannot establish occupancy"},
      {"manual", 125000, 200000, B::HostReported, S::FullRequest, T::Manual, 50, "manual_observation", 62.5,
       "The recorded compaction was manual",
       "Manual observation retained separately from automatic compaction policy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A session of its own for each row leaves no previous observation, which the null delta at
    // the end relies on, and lets every row use sequence 1.
    const std::string session = start(std::string("a"));
    // For the row without a window the 0 stays only in `before_tokens`; the next line sets the
    // window itself back to none, so it is an unknown window that is tested, not one of size 0.
    CompactionObservation o = measured(c.name, 1, c.after, c.window.value_or(0));
    o.context_window_tokens = c.window;
    o.measurement_basis = c.basis;
    o.measurement_scope = c.scope;
    o.trigger = c.trigger;
    const core::Json answer = observed(o, c.threshold, session);
    const core::Json result = evaluated(false, session);
    EXPECT_EQ(result.at("state"), c.state);
    EXPECT_EQ(result.at("post_compaction_percent"), c.percent ? core::Json(*c.percent) : core::Json(nullptr));
    EXPECT_EQ(result.at("policy").at("post_compaction_threshold_percent"), c.threshold.value_or(50));
    EXPECT_EQ(result.at("guidance").at("when"), c.when);
    EXPECT_EQ(result.at("guidance").at("basis"), c.guidance_basis);
    // Ties the evaluation to the event just written, so the state cannot have come from another
    // observation.
    EXPECT_EQ(result.at("observation_event_id"), answer.at("recorded_event_id"));
    EXPECT_TRUE(result.at("previous_delta_percentage_points").is_null());
  }
}

TEST_F(CompactionGuidanceTest, TheDeltaComparesOnlyLikeCompactions) {
  struct Case {
    const char* name;
    std::string model;
    uint64_t window;
    CompactionTrigger trigger;
    std::optional<double> delta;
  };
  // Only the first row keeps model, window and trigger the same. Each of the others changes one of
  // the three, which alone must be enough to drop the delta.
  const Case cases[] = {
      {"same model and window", "model-x", 200000, CompactionTrigger::Automatic, 15.0},
      {"another model", "model-y", 200000, CompactionTrigger::Automatic, std::nullopt},
      {"another window", "model-x", 400000, CompactionTrigger::Automatic, std::nullopt},
      {"another trigger", "model-x", 200000, CompactionTrigger::Manual, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = start(std::string("a"));
    // 80000 of 200000 is 40%, the figure that the second observation is compared with.
    observed(measured("first", 1, 80000, 200000), 90, session);
    // Scaling by the window puts the second observation at 55% in every row: 110000 of 200000, or
    // 220000 of 400000. The difference would be 15 points each time, so a null shows that the pair
    // was refused and not that a number was missing.
    CompactionObservation second = measured("second", 2, c.window * 55 / 100, c.window);
    second.model = c.model;
    second.trigger = c.trigger;
    observed(second, 90, session);
    const core::Json result = evaluated(true, session);
    EXPECT_EQ(result.at("previous_delta_percentage_points"),
              c.delta ? core::Json(*c.delta) : core::Json(nullptr));
    // Both observations are returned even when they are not comparable; only the delta is
    // withheld.
    EXPECT_EQ(result.at("observation").at("compaction_id"), "second");
    EXPECT_EQ(result.at("previous_observation").at("compaction_id"), "first");
  }
}

TEST_F(CompactionGuidanceTest, ARepeatedReportIsAnsweredAsAlreadyRecorded) {
  const CompactionObservation o = measured("c1", 1, 125000, 200000);
  const core::Json first = observed(o);
  EXPECT_EQ(first.at("already_recorded"), false);
  EXPECT_EQ(first.at("read_only"), false);
  EXPECT_EQ(first.at("state"), "handoff_candidate");
  EXPECT_FALSE(first.contains("observation"));
  // Kept to show that the repeat below adds nothing: the revision must not move.
  const uint64_t after_first = revision();

  // The repeat names a revision read after the first write, and still counts as the same report.
  const core::Json again = observed(o);
  EXPECT_EQ(again.at("already_recorded"), true);
  EXPECT_EQ(again.at("recorded_event_id"), first.at("recorded_event_id"));
  EXPECT_EQ(revision(), after_first);

  // The threshold is part of what a compaction id stands for. The first report was recorded with
  // the default of 50, so the same observation with 70 is a conflict and not a repeat.
  expect_error(observe(o, 70), core::ErrorKind::SourceConflict,
               "compaction_id already binds different observations or policy");
  // The id is new, but sequence 1 is already taken by "c1", so the report is not newer than the
  // latest one.
  expect_error(observe(measured("c0", 1, 1000, 200000), std::nullopt), core::ErrorKind::SourceConflict,
               "out-of-order compaction; latest observation was retained");
  // Sequence 2 would be in order, which leaves the threshold of 0 as the reason for the refusal.
  expect_error(observe(measured("c2", 2, 1000, 200000), 0), core::ErrorKind::InvalidInput,
               "compaction threshold must be 1..100 percent");
  // This session is started without work, which is what the recording refuses here; a session of
  // its own has no earlier observation to conflict with.
  expect_error(observe(measured("c2", 2, 1000, 200000), std::nullopt, start(std::nullopt)),
               core::ErrorKind::InvalidInput, "compaction requires a work-bound session");
}

TEST_F(CompactionGuidanceTest, ADeferralHoldsUntilTheNextObservation) {
  const std::string first = observed(measured("c1", 1, 125000, 200000)).at("recorded_event_id");
  auto deferred = defer(first);
  ASSERT_TRUE(deferred) << deferred.error().display();
  EXPECT_EQ(deferred->at("state"), "deferred");
  EXPECT_EQ(deferred->at("already_recorded"), false);
  EXPECT_EQ(deferred->at("read_only"), false);
  EXPECT_EQ(deferred->at("guidance").at("when"), "This observation was deferred");
  // Deferring silences the suggestion but not the measurement: 125000 of 200000 is still reported.
  EXPECT_EQ(deferred->at("post_compaction_percent"), 62.5);
  EXPECT_EQ(evaluated(true).at("deferral_event_id"), deferred->at("recorded_event_id"));

  auto replayed = defer(first);
  ASSERT_TRUE(replayed) << replayed.error().display();
  EXPECT_EQ(replayed->at("already_recorded"), true);
  EXPECT_EQ(replayed->at("recorded_event_id"), deferred->at("recorded_event_id"));

  // 130000 of 200000 is 65%, above the default 50, so the suggestion returns with the new
  // observation although the session has a deferral in its log.
  const core::Json next = observed(measured("c2", 2, 130000, 200000));
  EXPECT_EQ(next.at("state"), "handoff_candidate");
  EXPECT_TRUE(evaluated(true).at("deferral_event_id").is_null());
  // Replaying the old deferral answers it; the state is the newest observation's.
  auto old = defer(first);
  // "c1" is no longer the newest observation, yet its deferral is already in the log, so the
  // repeat is answered and not refused.
  ASSERT_TRUE(old) << old.error().display();
  EXPECT_EQ(old->at("already_recorded"), true);
  EXPECT_EQ(old->at("recorded_event_id"), deferred->at("recorded_event_id"));
  EXPECT_EQ(old->at("state"), "handoff_candidate");

  // Only the newest observation can be deferred anew.
  const std::string second = next.at("recorded_event_id");
  // Once "c3" is recorded, "c2" is neither the newest observation nor one with a deferral to
  // repeat, so deferring it has to fail.
  observed(measured("c3", 3, 130000, 200000));
  expect_error(defer(second), core::ErrorKind::SourceConflict,
               "defer requires the latest observation in this session");
}

TEST_F(CompactionGuidanceTest, SessionGuidanceReplacesTheTextsButNotTheState) {
  observed(measured("c1", 1, 125000, 200000));
  // Ending the session after the report gives it guidance of its own, while the recorded
  // observation stays as it was.
  end(session_);
  const core::Json result = evaluated();
  EXPECT_EQ(result.at("state"), "handoff_candidate");
  EXPECT_EQ(result.at("guidance"),
            core::Json({{"when", "Selected session is no longer active"},
                        {"basis", "Current session status"},
                        {"next_action", "Inspect its checkpoint and successor; use the existing resume flow"},
                        {"recheck", "Session resumed and fresh required context consumed"}}));
}

TEST_F(CompactionGuidanceTest, AnUnreadableStoredObservationFailsTheEvaluation) {
  // A readable observation goes in first, so the failure below also shows that the evaluation does
  // not fall back to an older record when the newest one cannot be decoded.
  observed(measured("c1", 1, 125000, 200000));
  // Written past the store's checks, as an older or damaged store could hold it.
  auto inserted = store_.connection.execute(
      "INSERT INTO events(id,project_id,session_id,event_type,importance,summary,payload_json,"
      "project_revision,created_at) VALUES(?1,?2,?3,'client.compaction_observed','low','c',?4,?5,0)",
      core::ulid::generate_now(), project_, session_, R"({"observation":{"sequence":"one"},"policy":null})",
      revision() + 1);
  // Confirms that the row went in; otherwise the evaluation would see only the readable
  // observation.
  ASSERT_TRUE(inserted) << inserted.error().display();
  auto result = evaluate_compaction_guidance(store_, root_, session_, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, core::ErrorKind::Json);
}

}  // namespace
}  // namespace kiv::runtime::compaction
