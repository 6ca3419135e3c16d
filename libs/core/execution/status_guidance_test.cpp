#include "core/execution/status_guidance.hpp"

#include <gtest/gtest.h>

namespace kiv::core::execution {
namespace {

TEST(ExecutionStatusGuidance, RunningOnMain) {
  ExecutionView e;
  e.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  e.session_id = "01BX5ZZKBKACTAV9WEVGEMMVRZ";
  e.revision = 12;
  e.operation_key = "test \"all\"";
  e.purpose = "run tests";
  e.state = ExecutionState::Running;
  e.started_at = 5;
  e.stdout_path = ".kiv/executions/x/stdout.log";
  e.stderr_path = ".kiv/executions/x/stderr.log";
  auto text = execution::execution_status_guidance(e);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      "Execution: 01ARZ3NDEKTSV4RRFFQ69G5FAV | operation: \"test \\\"all\\\"\" | purpose: \"run tests\"\n"
      "Origin session: 01BX5ZZKBKACTAV9WEVGEMMVRZ | branch: main | revision: 12\n"
      "Recorded state: \"running\" | started: 5 | finished: none | exit: none | signal: none\n"
      "Logs: .kiv/executions/x/stdout.log; .kiv/executions/x/stderr.log | receipt: none\n"
      "Current outcome is unverified by context compilation. Use kiv execution inspect before acting; do not "
      "automatically retry or kill this operation.");
}

TEST(ExecutionStatusGuidance, FinishedOnBranch) {
  ExecutionView e;
  e.id = "I";
  e.session_id = "S";
  e.branch_id = "01BX5ZZKBKACTAV9WEVGEMMVRZ";
  e.state = ExecutionState::Failed;
  e.started_at = 5;
  e.finished_at = 9;
  e.exit_code = -1;
  e.signal = 9;
  e.receipt_path = "r.json";
  auto text = execution::execution_status_guidance(e);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("| branch: 01BX5ZZKBKACTAV9WEVGEMMVRZ |"), std::string::npos);
  EXPECT_NE(
      text->find(
          "Recorded state: \"failed\" | started: 5 | finished: 9 | exit: -1 | signal: 9\nLogs: none; none | "
          "receipt: r.json\n"),
      std::string::npos);
  EXPECT_TRUE(text->ends_with(
      "\nA supervisor completion is recorded; read the result and logs before advancing work."));
}

}  // namespace
}  // namespace kiv::core::execution
