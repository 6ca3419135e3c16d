/*
 * Plays runs and a recovery against each other inside one process, which works because each call
 * opens the lock file anew and its hold counts separately. Scopes and resets decide when a hold
 * ends, so the order of the statements is the scenario being checked.
 */
#include "store/mcp/operation_runs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/temp_dir.hpp"

namespace kiv::store::mcp {
namespace {

using namespace std::chrono_literals;

class OperationRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::PrivateTempDir::create("kiv-mcp-runs-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    database_ = dir_.path() / "state.db";
  }
  platform::PrivateTempDir dir_;
  std::filesystem::path database_;
};

// Runs share the lock; a recovery gets it whole only while no run holds a
// share, and a run waits for a recovery only so long.
TEST_F(OperationRuns, RunsShareItAndARecoveryTakesItOnlyWhenIdle) {
  {
    // Both shares live until this block closes; the claim after it succeeds only because they are
    // gone.
    auto first = hold_operation_run(database_);
    auto second = hold_operation_run(database_);
    ASSERT_TRUE(first && second);
    auto busy = claim_idle_operation_runs(database_);
    ASSERT_TRUE(busy) << busy.error().display();
    EXPECT_FALSE(busy->has_value());
  }
  auto idle = claim_idle_operation_runs(database_);
  ASSERT_TRUE(idle) << idle.error().display();
  ASSERT_TRUE(idle->has_value());
  // `idle` still holds the whole lock, so this run retries every 5 ms and gives up after about 30.
  auto waited = hold_operation_run(database_, {.retry_interval = 5ms, .give_up_after = 30ms});
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, core::ErrorKind::MutationConflict);
  idle->reset();
  EXPECT_TRUE(hold_operation_run(database_));
}

TEST_F(OperationRuns, ALockPathThatIsNoRegularFileIsRefused) {
  std::filesystem::path lock = database_;
  lock += std::string(kOperationRunsLockSuffix);
  std::filesystem::create_directory(lock);
  // Both entry points must refuse the directory with the same message.
  for (bool claim : {false, true}) {
    const core::Error error =
        claim ? claim_idle_operation_runs(database_).error() : hold_operation_run(database_).error();
    EXPECT_EQ(error.display(), "rule violation: MCP request lock must be a regular file");
  }
}

}  // namespace
}  // namespace kiv::store::mcp
