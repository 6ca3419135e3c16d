/*
 * Exercises external reports against a journal that already holds one registered external
 * execution. The first test covers the request key: replay, conflict and lookup. The second covers
 * the separation from the journal, the agreement of the two newest-report readers, and the refusal
 * of managed or unknown executions. Revision counts serve throughout as proof of whether an event
 * was written.
 */
#include "store/executions/external_reports.hpp"

#include <gtest/gtest.h>

#include "store/executions/testing/execution_fixture.hpp"

namespace kiv::store::executions {
namespace {

using core::execution::ExternalExecutionReport;
using core::execution::ExternalReportPhase;
using workstream::testing::id26;

class ExternalReportTest : public testing::ExecutionJournalTest {
 protected:
  void SetUp() override {
    ExecutionJournalTest::SetUp();
    auto r = reg(external());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // execution_id.
    ASSERT_TRUE(r) << r.error().display();
    execution_id = r->execution.id;
  }
  // Everything but key and phase is fixed, so two calls with the same arguments build equal
  // reports; the replay check relies on that.
  ExternalExecutionReport report(std::string key, ExternalReportPhase phase = ExternalReportPhase::Started) {
    ExternalExecutionReport r;
    r.request_key = std::move(key);
    r.execution_id = execution_id;
    r.host_id = "host";
    r.host_work_key = "work";
    r.native_session = "native";
    r.agent_id = "agent";
    r.phase = phase;
    r.observed_at = 1000;
    r.summary = "host work began";
    return r;
  }
  std::string execution_id;
};

TEST_F(ExternalReportTest, ReportsAreIdempotentByRequestKey) {
  // Kept for the second call as well, which by then passes a stale revision.
  const uint64_t before = revision();
  auto first = report_external_execution(store, P, before, report("k1"));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->event.summary, "host work began");
  EXPECT_EQ(first->event.work_item_id, W1);
  EXPECT_EQ(first->event.payload.at("execution_id"), execution_id);

  // A retry against the revision it first read is answered as a replay, not a conflict.
  auto again = report_external_execution(store, P, before, report("k1"));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->event.id, first->event.id);
  // Two successful calls moved the revision by one, so the replay appended nothing.
  EXPECT_EQ(revision(), before + 1);

  ExternalExecutionReport changed = report("k1");
  changed.observed_at = 1001;
  // Passes the current revision, so the refusal can only come from the changed content.
  auto conflict = report_external_execution(store, P, revision(), changed);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, core::ErrorKind::SourceConflict);
  EXPECT_EQ(conflict.error().text, "external report request key was already used for different content");

  auto found = find_report_by_request_key(c(), P, "k1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, first->event.id);
  // The outer dereference opens the Result; a key never used is a success holding an empty
  // optional.
  EXPECT_FALSE(*find_report_by_request_key(c(), P, "k9"));
}

TEST_F(ExternalReportTest, ReportsNeverMoveTheJournalAndNeedAnExternalExecution) {
  // The execution exists but has no report yet, which is an empty answer and not NotFound.
  auto none = latest_external_report(c(), P, execution_id);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  for (auto [key, phase] :
       {std::pair{"a", ExternalReportPhase::Started}, std::pair{"b", ExternalReportPhase::Progress},
        std::pair{"c", ExternalReportPhase::Succeeded}}) {
    // The revision is read afresh on each pass, because every accepted report advances it.
    auto r = report_external_execution(store, P, revision(), report(key, phase));
    ASSERT_TRUE(r) << r.error().display();
  }
  auto latest = latest_external_report(c(), P, execution_id);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->payload.at("report").at("phase"), "succeeded");
  // The last report said "succeeded", yet the state is still the registered one: load_execution
  // does not read report events.
  EXPECT_EQ(load_execution(c(), P, execution_id)->state, ExecutionState::Registered);
  // The reading of every execution's newest report gives the same event.
  auto all_latest = latest_external_reports(c(), P);
  ASSERT_TRUE(all_latest) << all_latest.error().display();
  ASSERT_EQ(all_latest->size(), 1u);
  EXPECT_EQ(all_latest->at(execution_id).id, (*latest)->id);
  // The two readers decode events by different routes, so the payloads are compared as well as the
  // ids.
  EXPECT_EQ(all_latest->at(execution_id).payload, (*latest)->payload);

  auto managed_run = reg(managed());
  ASSERT_TRUE(managed_run);
  ExternalExecutionReport on_managed = report("m");
  on_managed.execution_id = managed_run->execution.id;
  // Taken after the managed registration, so the check at the end covers just the two refused
  // reports.
  const uint64_t before = revision();
  auto refused = report_external_execution(store, P, before, on_managed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "host reports require an external execution; managed supervisors retain exclusive ownership");
  ExternalExecutionReport unknown = report("u");
  // An id that no registration in this test produced.
  unknown.execution_id = id26("0X");
  auto missing = report_external_execution(store, P, before, unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "execution " + id26("0X"));
  EXPECT_EQ(revision(), before);
  auto latest_missing = latest_external_report(c(), P, id26("0X"));
  ASSERT_FALSE(latest_missing);
  EXPECT_EQ(latest_missing.error().kind, core::ErrorKind::NotFound);
}

}  // namespace
}  // namespace kiv::store::executions
