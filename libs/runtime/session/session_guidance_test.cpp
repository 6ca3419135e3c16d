/*
 * Runs build_session_guidance against a project store and compares the whole advice item, texts
 * included. The fixture's helpers each write one kind of state (an execution, a host's report, a
 * wait event), and the tests mix these writes with reads, so an expectation rests on what the
 * lines before it stored. Writes that take a revision ask for the current one at the call, because
 * an earlier write may have moved it.
 */
#include "runtime/session/session_guidance.hpp"

#include <gtest/gtest.h>

#include "core/execution/external_report.hpp"
#include "core/json/value.hpp"
#include "core/ulid.hpp"
#include "runtime/testing/host_reports.hpp"
#include "runtime/testing/session_project.hpp"
#include "runtime/testing/session_waits.hpp"
#include "store/executions/external_reports.hpp"
#include "store/executions/managed_executions.hpp"

namespace kiv::runtime::session {
namespace {

using core::execution::ExternalReportPhase;
using store::executions::ExecutionExecutor;
using store::executions::ExecutionIntent;

// The expected texts are spelled out here, not shared with the code under test, so a changed word
// there fails these tests.
const core::ActionGuidance kInactive{"Selected session is no longer active", "Current session status",
                                     "Inspect its checkpoint and successor; use the existing resume flow",
                                     "Session resumed and fresh required context consumed"};
const core::ActionGuidance kUnterminated{
    "A started execution has no terminal outcome", "Current execution records for this work and branch",
    "Query execution status and reconcile its result before retrying or handing off",
    "A terminal result or explicit recovery decision is recorded"};
const core::ActionGuidance kUserWait{
    "A persistent user wait is open", "Current session wait records",
    "Wait for the user's reply; keep the checkpoint and do not repeat the request",
    "The wait is resolved with the user's actual reply"};

class SessionGuidanceTest : public testing::SessionProjectTest {
 protected:
  // A failed call also returns nullopt, which would match a test that expects no advice; the
  // EXPECT_TRUE is what makes such a test fail.
  std::optional<core::ActionGuidance> guidance(const std::string& session) {
    auto built = build_session_guidance(store_, project_, session);
    EXPECT_TRUE(built) << built.error().display();
    return built ? *built : std::nullopt;
  }
  std::string execution(ExecutionExecutor executor, const std::string& key) {
    ExecutionIntent intent{key, "run the tests", executor, {}, "/repo", {}};
    // A local execution carries a command, an external one the host's reference; the other field
    // stays empty.
    if (executor == ExecutionExecutor::ManagedLocal)
      intent.command = {"ctest"};
    else
      intent.external_reference = "host-run-7";
    auto registered = store::executions::register_execution(store_, project_, revision(), session_, intent);
    EXPECT_TRUE(registered) << registered.error().display();
    // After a failed registration the empty id lets the test run on, with the failure already
    // recorded.
    return registered ? registered->execution.id : std::string();
  }
  void report(const std::string& execution_id, const std::string& key, ExternalReportPhase phase) {
    auto written = store::executions::report_external_execution(
        store_, project_, revision(), testing::host_report(execution_id, key, phase));
    ASSERT_TRUE(written) << written.error().display();
  }
  void wait(const std::string& session, const std::string& wait_id, const std::string& type,
            const std::string& status) {
    testing::record_wait_event(store_, project_, session, wait_id, type, status);
  }
};

TEST_F(SessionGuidanceTest, AnActiveSessionWithNothingPendingHasNoGuidance) {
  EXPECT_EQ(guidance(session_), std::nullopt);
  // A session without a work item goes straight to its waits.
  EXPECT_EQ(guidance(start(std::nullopt)), std::nullopt);
}

// A started execution is left open before the session ends, so two conditions hold at once and the
// answer shows which one is tested first.
TEST_F(SessionGuidanceTest, AnEndedSessionComesFirst) {
  const std::string id = execution(ExecutionExecutor::ManagedLocal, "op-1");
  ASSERT_TRUE(store::executions::mark_execution_starting(
      store_, project_, revision(), id, {core::ulid::generate_now(), 41, 9001, std::nullopt}));
  end(session_);
  EXPECT_EQ(guidance(session_), kInactive);
}

// The same execution is looked at twice: merely registered it gives no advice, and once marked as
// starting it does.
TEST_F(SessionGuidanceTest, AManagedExecutionCountsOnceStarted) {
  const std::string id = execution(ExecutionExecutor::ManagedLocal, "op-1");
  EXPECT_EQ(guidance(session_), std::nullopt) << "registered but never started";
  ASSERT_TRUE(store::executions::mark_execution_starting(
      store_, project_, revision(), id, {core::ulid::generate_now(), 41, 9001, std::nullopt}));
  EXPECT_EQ(guidance(session_), kUnterminated);
}

TEST_F(SessionGuidanceTest, AnExternalExecutionCountsByItsLatestReport) {
  struct Case {
    std::optional<ExternalReportPhase> phase;
    bool counts;
  };
  // The first case stays registered for the whole test: with no report it does not count, so it
  // needs no settling before the later cases.
  const Case cases[] = {{std::nullopt, false},
                        {ExternalReportPhase::Started, true},
                        {ExternalReportPhase::Progress, true},
                        {ExternalReportPhase::WaitingUser, true},
                        {ExternalReportPhase::Failed, false},
                        {ExternalReportPhase::Succeeded, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // The rounds share one session and work item, so each registers its own execution under its
    // own key, ext-0 to ext-5.
    const std::string key = "ext-" + std::to_string(n++);
    const std::string id = execution(ExecutionExecutor::External, key);
    if (c.phase) report(id, key, *c.phase);
    EXPECT_EQ(guidance(session_), c.counts ? std::optional(kUnterminated) : std::nullopt);
    // Settle it so the next case starts without a running execution.
    if (c.counts) report(id, key + "-done", ExternalReportPhase::Succeeded);
  }
}

TEST_F(SessionGuidanceTest, AnOpenUserWaitOfTheSessionGivesWaitGuidance) {
  const std::string wait_id = core::ulid::generate_now();
  wait(session_, wait_id, "mcp.wait_created", "waiting_user");
  EXPECT_EQ(guidance(session_), kUserWait);
  // The second event reuses the wait's id, so it closes the first wait instead of adding another.
  wait(session_, wait_id, "mcp.wait_replied", "answered");
  EXPECT_EQ(guidance(session_), std::nullopt);
}

// Calls the function directly, because the guidance helper would record the expected error as a
// test failure.
TEST_F(SessionGuidanceTest, AnUnknownSessionIsNotFound) {
  auto built = build_session_guidance(store_, project_, core::ulid::generate_now());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind, core::ErrorKind::NotFound);
}

}  // namespace
}  // namespace kiv::runtime::session
