// The recovery commands through the built `kiv`: an inspection needs a
// work-bound session and shows a checkpoint that is missing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kiv_runs.hpp"

namespace recovery_e2e {
namespace {

using namespace kiv_e2e;
// Else a bare kiv(...) is ambiguous beside the library's namespace kiv in a batch.
using kiv_e2e::kiv;

// Each step hands its revision on: the first start names the one `status` reported, the second the
// one the first start printed.
TEST(KivRecovery, InspectNeedsAWorkBoundSessionAndShowsAMissingCheckpoint) {
  StatusProject project;
  // The `status` run behind this also fills the empty store from the ledger, so work item A-2
  // exists before a session names it.
  const uint64_t revision = refreshed_revision(project.project());
  // No `--work` here, so this session starts normally but is bound to no work item.
  const ProcessRun loose = project.run({"--json", "session", "start", "--agent", "a", "--provider", "p",
                                        "--model", "m", "--expected-revision", std::to_string(revision)});
  ASSERT_EQ(loose.exit, 0) << loose.err;
  const ProcessRun refused =
      project.run({"recovery", "inspect", "--session", nested_text(loose.out, "session", "id")});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "InvalidInput: invalid input: recovery inspection requires a work-bound session\n");

  // The revision is read from the first start's output, so this holds whether or not that start
  // moved the project on.
  const ProcessRun bound =
      project.run({"--json", "session", "start", "--agent", "b", "--provider", "p", "--model", "m", "--work",
                   "A-2", "--expected-revision", std::to_string(reported_revision(loose))});
  // Fatal, because the session id used below is read from this output.
  ASSERT_EQ(bound.exit, 0) << bound.err;
  const std::string session = nested_text(bound.out, "session", "id");
  const ProcessRun inspected = project.run({"recovery", "inspect", "--session", session});
  ASSERT_EQ(inspected.exit, 0) << inspected.err;
  EXPECT_EQ(inspected.out, "Recovery inspection: session " + session +
                               "\nSaved checkpoint: none\nSource facts have not been refreshed by this "
                               "read-only inspection.\n");
  const ProcessRun json = project.run({"--json", "recovery", "inspect", "--session", session});
  ASSERT_EQ(json.exit, 0) << json.err;
  // The value is compared as raw JSON text: a member that is left out would read `<absent>`, so
  // this proves `checkpoint` is present and null.
  EXPECT_EQ(member_line(json.out, "checkpoint"), "null");
  EXPECT_EQ(member_line(json.out, "all_execution_states_verified"), "true");
  // Neither the text nor the JSON inspection may advance the project past the revision the bound
  // start reported.
  EXPECT_EQ(reported_revision(json), reported_revision(bound));
}

}  // namespace

}  // namespace recovery_e2e
