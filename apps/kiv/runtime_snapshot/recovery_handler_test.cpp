/*
 * Tests recovery inspection on sessions started through the fixture: the refusal of one without
 * work, then the exact text and the JSON fields before and after a checkpoint is saved. The
 * handler is called directly with its record, so command-line parsing is not covered here.
 */
#include "kiv/runtime_snapshot/recovery_handler.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json/value.hpp"
#include "kiv/testing/session_loop_project.hpp"

namespace kiv::cli::runtime_snapshot {
namespace {

using core::Json;

class RecoveryInspectTest : public testing::SessionLoopTest {
 protected:
  // Takes the session's JSON as `start` returns it and passes on only its id; `json` selects the
  // output form under test.
  testing::HandlerRun inspect(const Json& session, bool json = false) {
    return run<runtime::operations::Operation::RecoveryInspect>(
        run_recovery_inspect, RecoveryInspectArgs{.session = session["id"].get<std::string>()}, json);
  }
};

TEST_F(RecoveryInspectTest, ASessionWithoutWorkIsRefused) {
  const Json session = start(std::nullopt)["session"];
  EXPECT_EQ(inspect(session).error(), "invalid input: recovery inspection requires a work-bound session");
}

TEST_F(RecoveryInspectTest, ShowsTheRecoveryCheckpointAndWritesNothing) {
  const Json session = start("a")["session"];
  // Read after `start`, so that the session's own creation does not count against the inspection.
  const uint64_t before = revision();
  const auto bare = inspect(session);
  ASSERT_TRUE(bare.outcome) << bare.outcome.error().display();
  // An exact match, which also shows that the execution summary adds no text when there are no
  // executions.
  EXPECT_EQ(bare.out, "Recovery inspection: session " + session["id"].get<std::string>() +
                          "\nSaved checkpoint: none\n"
                          "Source facts have not been refreshed by this read-only inspection.\n");
  const Json none = inspect(session, true).json();
  EXPECT_EQ(none["checkpoint"], nullptr);
  EXPECT_EQ(none["executions"], Json::array());
  EXPECT_EQ(none["external_reports"], Json::array());
  // True because there is nothing to verify, not because something was verified.
  EXPECT_EQ(none["all_execution_states_verified"], true);
  EXPECT_EQ(none["project_revision"], before);
  EXPECT_EQ(none["source_refresh_performed"], false);
  EXPECT_EQ(none["side_effects_performed"], false);
  EXPECT_EQ(none["next_step"], kRecoveryNextStep);
  EXPECT_TRUE(none["runtime_findings"].is_array());

  const std::string checkpoint =
      checkpoint_json(session["id"].get<std::string>())["checkpoint"]["id"].get<std::string>();
  // Read again once the checkpoint is saved, so only the inspections lie between this value and
  // the final comparison.
  const uint64_t saved = revision();
  const auto text = inspect(session);
  // The next action and open loops come from the fixture's `checkpoint_json`; changing them there
  // breaks this text.
  EXPECT_EQ(text.out, "Recovery inspection: session " + session["id"].get<std::string>() +
                          "\nSaved checkpoint: " + checkpoint +
                          "\nSource facts have not been refreshed by this read-only inspection.\n"
                          "Saved next: Write the parser\nOpen loops: [\"tests\",\"docs\"]\n");
  EXPECT_EQ(inspect(session, true).json()["checkpoint"]["id"], checkpoint);
  EXPECT_EQ(revision(), saved);
}

}  // namespace
}  // namespace kiv::cli::runtime_snapshot
