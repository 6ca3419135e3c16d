// The session commands through the built `kiv` as an agent's loop runs them:
// start with a claim, checkpoint, show, end, and resume after a checkpoint.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kiv_runs.hpp"

namespace session_e2e {
namespace {

namespace fs = std::filesystem;

using namespace kiv_e2e;
// Else a bare kiv(...) is ambiguous beside the library's namespace kiv in a batch.
using kiv_e2e::kiv;

// An agent's loop through the program on a project that init brought under
// care: start with a claim, save a checkpoint, read the session back, refuse
// a stale revision, end it and see the claim closed.
TEST(KivSession, StartCheckpointShowAndEndThroughTheProgram) {
  const LoopProject project;
  if (project.git.exit != 0) GTEST_SKIP() << "git is not available: " << project.git.err;
  ASSERT_EQ(project.accepted.exit, 0) << project.accepted.err;
  const fs::path& root = project.root;
  auto in_project = [&](std::initializer_list<std::string> args) { return project.run(args); };

  const ProcessRun none = in_project({"session", "list"});
  ASSERT_EQ(none.exit, 0) << none.err;
  ASSERT_TRUE(none.out.starts_with("Sessions: 0 (limit 20)\nRevision: ")) << none.out;
  EXPECT_TRUE(none.out.ends_with("\n\n")) << none.out;
  const uint64_t n = std::stoull(none.out.substr(none.out.find("Revision: ") + 10));
  auto rev = [](uint64_t r) { return std::to_string(r); };

  auto started_at = [&](uint64_t expected, bool json) {
    std::vector<std::string> line = {
        "--project",  root.string(), "session", "start",  "--agent",    "a",       "--provider",
        "p",          "--model",     "m",       "--work", "INTAKE-001", "--claim", "--expected-revision",
        rev(expected)};
    if (json) line.push_back("--json");
    return kiv(line);
  };
  const ProcessRun started = started_at(n, true);
  ASSERT_EQ(started.exit, 0) << started.err;
  EXPECT_EQ(member_line(started.out, "project_revision"), rev(n + 1));
  EXPECT_EQ(nested_text(started.out, "event", "type"), "session.started");
  const std::string claim = nested_text(started.out, "claim", "id");
  const std::string session = nested_text(started.out, "session", "id");
  ASSERT_EQ(claim.size(), 26u) << started.out;
  ASSERT_EQ(session.size(), 26u) << started.out;

  const ProcessRun saved = in_project(
      {"--json", "session", "checkpoint", "--context-hash", std::string(64, 'a'), "--digest", "Read the plan",
       "--next-action", "Draw it", "--open-loop", "x", "--expected-project-revision", rev(n + 1)});
  ASSERT_EQ(saved.exit, 0) << saved.err;
  EXPECT_EQ(member_line(saved.out, "save_status"), "\"completed\"");
  EXPECT_EQ(member_line(saved.out, "context_hash_verified"), "false");
  EXPECT_EQ(member_line(saved.out, "project_revision"), rev(n + 3));  // the attempt and its completion

  const ProcessRun shown = in_project({"session", "show", session});
  ASSERT_EQ(shown.exit, 0) << shown.err;
  EXPECT_TRUE(shown.out.starts_with("Session: " + session +
                                    " (active)\nSession agent label: a (not caller "
                                    "proof)\nProject revision (checkpoint --expected-project-revision): " +
                                    rev(n + 3) + "\nNext: Draw it\nOpen loops: x\n"))
      << shown.out;

  // The host's compaction report is the project's file, whatever the working directory; the
  // same report again records nothing.
  std::ofstream(root / "compaction.json")
      << R"({"session":")" << session << R"(","expected_revision":)" << n + 3
      << R"(,"observation":{"compaction_id":"c1","sequence":1,"observed_at":1700000000000,)"
      << R"("trigger":"automatic","model":"m","source":"host","measurement_scope":"full_request",)"
      << R"("measurement_basis":"host_reported","before_tokens":900,"after_tokens":300,)"
      << R"("context_window_tokens":1000}})";
  const std::vector<std::string> observe = {"--project", root.string(), "session",        "compaction",
                                            "observe",   "--input",     "compaction.json"};
  const ProcessRun observed = kiv(observe);
  ASSERT_EQ(observed.exit, 0) << observed.err;
  EXPECT_TRUE(observed.out.starts_with("Compaction: \"")) << observed.out;
  std::vector<std::string> observe_json = observe;
  observe_json.insert(observe_json.begin(), "--json");
  const ProcessRun repeated = kiv(observe_json);
  ASSERT_EQ(repeated.exit, 0) << repeated.err;
  EXPECT_EQ(member_line(repeated.out, "already_recorded"), "true");
  EXPECT_EQ(member_line(repeated.out, "project_revision"), rev(n + 4));

  const ProcessRun stale = started_at(n, false);
  EXPECT_EQ(stale.exit, 1);
  EXPECT_EQ(stale.out, "");
  EXPECT_EQ(stale.err,
            "RevisionConflict: revision conflict: expected " + rev(n) + ", actual " + rev(n + 4) + "\n");

  const ProcessRun ended =
      in_project({"session", "end", "--outcome", "ended", "--expected-revision", rev(n + 4)});
  ASSERT_EQ(ended.exit, 0) << ended.err;
  EXPECT_EQ(ended.out, "Session: " + session + " (ended)\nClosed claims: [\"" + claim +
                           "\"]\nRevision: " + rev(n + 5) + "\n");
}

// Work interrupted after a checkpoint continues from that checkpoint for
// another agent; the output comes before the failure of a context with gaps.
TEST(KivSession, ResumeAfterACheckpointThroughTheProgram) {
  const LoopProject project;
  if (project.git.exit != 0) GTEST_SKIP() << "git is not available: " << project.git.err;
  ASSERT_EQ(project.accepted.exit, 0) << project.accepted.err;
  auto in_project = [&](std::initializer_list<std::string> args) { return project.run(args); };
  const ProcessRun none = in_project({"session", "list"});
  ASSERT_EQ(none.exit, 0) << none.err;
  const uint64_t n = std::stoull(none.out.substr(none.out.find("Revision: ") + 10));
  const ProcessRun started =
      in_project({"--json", "session", "start", "--agent", "a", "--provider", "p", "--model", "m", "--work",
                  "INTAKE-001", "--expected-revision", std::to_string(n)});
  ASSERT_EQ(started.exit, 0) << started.err;
  const std::string session = nested_text(started.out, "session", "id");
  const ProcessRun saved = in_project({"--json", "session", "checkpoint", "--context-hash",
                                       std::string(64, 'a'), "--digest", "Read the plan", "--next-action",
                                       "Draw it", "--expected-project-revision", std::to_string(n + 1)});
  ASSERT_EQ(saved.exit, 0) << saved.err;
  const std::string checkpoint = nested_text(saved.out, "checkpoint", "id");
  ASSERT_EQ(checkpoint.size(), 26u) << saved.out;

  const ProcessRun resumed = in_project({"session", "resume", "--agent", "b", "--provider", "q", "--model",
                                         "n", "--expected-revision", std::to_string(n + 3)});
  // The intake work has no confirmed acceptance yet: the preflight has gaps, so no session is started.
  EXPECT_EQ(resumed.exit, 1);
  EXPECT_TRUE(resumed.out.starts_with("Resume: not created; preflight incomplete\nFrom: " + session +
                                      "\nCheckpoint: " + checkpoint + "\nContext ready: false\n"))
      << resumed.out;
  EXPECT_TRUE(
      resumed.err.starts_with("ContextIncomplete: context incomplete: resume preflight is incomplete; no "
                              "successor session was created"))
      << resumed.err;
  const ProcessRun listed = in_project({"session", "list", "--active"});
  ASSERT_EQ(listed.exit, 0) << listed.err;
  EXPECT_TRUE(listed.out.starts_with("Sessions: 1 (limit 20)\n")) << listed.out;
}

}  // namespace

}  // namespace session_e2e
