// The branch commands through the built `kiv`: create and switch, list, show,
// the close plan and its inputs, the context of a named branch, and a show
// beside a concurrent writer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "kiv_runs.hpp"

namespace branch_e2e {
namespace {

namespace fs = std::filesystem;

using namespace kiv_e2e;
// Else a bare kiv(...) is ambiguous beside the library's namespace kiv in a batch.
using kiv_e2e::kiv;

// Follows the revision through two writes. If status reports 5, the creation expects 5 and prints
// 6, a switch that still expects 5 is refused, and a switch that expects 6 prints 7.
TEST(KivBranch, CreateThenSwitchOnARealProject) {
  StatusProject project;
  const ProcessRun status = kiv({"--project", project.project(), "--json", "status"});
  ASSERT_EQ(status.exit, 0) << status.err;
  const uint64_t revision = std::stoull(member_line(status.out, "project_revision"));
  const auto at = [](uint64_t r) { return std::to_string(r); };

  const ProcessRun created = kiv({"--project", project.project(), "branch", "create", "feature", "--actor",
                                  "a", "--reason", "r", "--expected-revision", at(revision)});
  ASSERT_EQ(created.exit, 0) << created.err;
  EXPECT_TRUE(created.out.starts_with("Created work branch: feature (")) << created.out;
  EXPECT_TRUE(created.out.ends_with("\nRevision: " + at(revision + 1) +
                                    "\nCreation leaves the current work branch selected.\n"))
      << created.out;

  // Still passes the revision from before the creation. The next switch succeeds at `revision +
  // 1`, which shows that this refusal did not move the revision on.
  const ProcessRun stale = kiv({"--project", project.project(), "branch", "switch", "feature", "--actor", "a",
                                "--reason", "r", "--expected-revision", at(revision)});
  EXPECT_EQ(stale.exit, 1);
  EXPECT_EQ(stale.out, "");

  const ProcessRun switched = kiv({"--project", project.project(), "branch", "switch", "feature", "--actor",
                                   "a", "--reason", "r", "--expected-revision", at(revision + 1)});
  ASSERT_EQ(switched.exit, 0) << switched.err;
  EXPECT_TRUE(switched.out.starts_with("Selected work branch: feature\nRevision: " + at(revision + 2) + "\n"))
      << switched.out;
}

TEST(KivBranch, ListShowClosePlanAndCloseInputsOnARealProject) {
  StatusProject project;
  // Later expectations are offsets from this one value: creating `feat` makes it `revision + 1`,
  // and switching to it makes it `revision + 2`.
  const uint64_t revision = refreshed_revision(project.project());
  const ProcessRun fresh = project.run({"branch", "list"});
  ASSERT_EQ(fresh.exit, 0) << fresh.err;
  // The baseline is starred as selected but is not counted as a work branch, hence 0 of 0.
  EXPECT_EQ(fresh.out, "* main (baseline)\nRevision: " + std::to_string(revision) +
                           "\nWork branches: 0 of 0 (offset 0, more: false)\n");
  const ProcessRun baseline = project.run({"branch", "show"});
  ASSERT_EQ(baseline.exit, 0) << baseline.err;
  EXPECT_EQ(baseline.out,
            "Work branch: main (existing baseline, null branch ID)\nHistorical sessions, events, claims and "
            "evidence remain unchanged.\nRevision: " +
                std::to_string(revision) + "\n");

  ASSERT_EQ(project
                .run({"branch", "create", "feat", "--actor", "a", "--reason", "r", "--expected-revision",
                      std::to_string(revision)})
                .exit,
            0);
  ASSERT_EQ(project
                .run({"branch", "switch", "feat", "--actor", "a", "--reason", "r", "--expected-revision",
                      std::to_string(revision + 1)})
                .exit,
            0);
  // With `feat` selected, `main` can only be shown by name. It has no branch record of its own, so
  // `record` is null rather than an empty object.
  const ProcessRun main = project.run({"--json", "branch", "show", "main"});
  ASSERT_EQ(main.exit, 0) << main.err;
  EXPECT_EQ(member_line(main.out, "selected"), "false");
  EXPECT_EQ(member_line(main.out, "record"), "null");
  // Without a name, show takes the selected branch: `main` before the switch, `feat` now.
  const ProcessRun current = project.run({"--json", "branch", "show"});
  ASSERT_EQ(current.exit, 0) << current.err;
  EXPECT_EQ(member_line(current.out, "selected"), "true");
  EXPECT_EQ(member_line(current.out, "name"), "\"feat\"");

  const ProcessRun plan = project.run({"branch", "show", "--close-plan"});
  ASSERT_EQ(plan.exit, 0) << plan.err;
  EXPECT_EQ(plan.out, "Close plan: feat\nRevision: " + std::to_string(revision + 2) +
                          "\nBlockers: none\nOpen loops needing disposition: 0\nUse --json to inspect exact "
                          "checkpoint/index/text references.\n");
  const ProcessRun main_plan = project.run({"branch", "show", "main", "--close-plan"});
  EXPECT_EQ(main_plan.exit, 1);
  EXPECT_EQ(main_plan.out, "");
  EXPECT_EQ(main_plan.err, "InvalidInput: invalid input: main cannot close; select a work branch\n");

  // JSON allows spaces after the closing brace, so padding changes the size and not the meaning.
  // full.json is exactly 1 MiB (1048576 bytes) and still parses; over.json holds one byte more and
  // is refused for its size alone.
  std::string input = R"({"version": 1, "outcome": "abandoned", "summary": "Dropped", "open_loops": []})";
  input.resize(1048576, ' ');
  write_file(project.root() / "full.json", input);
  write_file(project.root() / "over.json", input + " ");
  // The link leads to the file that is accepted by size and content, so its refusal can only come
  // from its being a link.
  fs::create_symlink(project.root() / "full.json", project.root() / "link.json");
  struct Case {
    std::string file;
    std::string into;
    std::string error;
  };
  // Closing into itself is the runtime's refusal: the full-size input was read and parsed first.
  const Case cases[] = {
      {"full.json", "feat", "InvalidInput: invalid input: branch cannot close into itself\n"},
      {"over.json", "main", "InvalidInput: invalid input: branch close input exceeds 1 MiB\n"},
      {"link.json", "main", "InvalidInput: invalid input: branch close input must be a JSON file\n"},
  };
  // Each close passes the current revision, so none of them can fail as stale before it reaches
  // the refusal that its case is about.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const ProcessRun closed = project.run(
        {"branch", "close", "feat", "--input", (project.root() / c.file).string(), "--into", c.into,
         "--actor", "a", "--reason", "r", "--expected-revision", std::to_string(revision + 2)});
    EXPECT_EQ(closed.exit, 1);
    EXPECT_EQ(closed.out, "");
    EXPECT_EQ(closed.err, c.error);
  }
  // None of the three refused closes may have moved the revision.
  EXPECT_EQ(reported_revision(project.run({"--json", "branch", "list"})), revision + 2);
}

TEST(KivBranch, ContextAndDeltaOfANamedBranch) {
  StatusProject project;
  const uint64_t revision = refreshed_revision(project.project());
  ASSERT_EQ(project
                .run({"branch", "create", "feat", "--actor", "a", "--reason", "r", "--expected-revision",
                      std::to_string(revision)})
                .exit,
            0);
  // `feat` was created but never switched to, so the delta is asked of a branch that is not
  // selected.
  const ProcessRun delta = project.run({"branch", "delta", "feat", "--work", "A-2"});
  ASSERT_EQ(delta.exit, 0) << delta.err;
  EXPECT_TRUE(delta.out.starts_with("{\n  \"branch_context\": {\n    \"branch_id\": \"")) << delta.out;
  // find returns npos when the text is absent, so a result below npos means that it was found.
  EXPECT_LT(delta.out.find("\n  \"source_refresh_ok\": true,\n  \"source_issues\": [],\n  \"delta\": {"),
            std::string::npos);
  EXPECT_EQ(project.run({"--json", "branch", "delta", "feat", "--work", "A-2"}).out, delta.out);

  const ProcessRun context = project.run({"--json", "branch", "context", "feat", "--work", "A-2"});
  // Both a complete and an incomplete context are accepted here. Either way the JSON is on
  // standard output, and its `ok` must agree with the exit code.
  EXPECT_TRUE(context.exit == 0 || context.err.starts_with("ContextIncomplete: ")) << context.err;
  EXPECT_EQ(member_line(context.out, "freshness_basis"), "\"source_refresh\"");
  EXPECT_EQ(member_line(context.out, "ok"), context.exit == 0 ? "true" : "false");
  const ProcessRun missing = project.run({"branch", "delta", "nothing", "--work", "A-2"});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_EQ(missing.out, "");
}

// A writer commits in a loop while `branch show` reads: each read prints a
// whole result, or fails with a revision conflict and prints nothing.
TEST(KivBranch, ShowUnderAConcurrentWriterIsWholeOrAConflict) {
  StatusProject project;
  const std::string root = project.project();
  const uint64_t revision = refreshed_revision(root);
  ASSERT_EQ(kiv({"--project", root, "branch", "create", "feat", "--actor", "a", "--reason", "r",
                 "--expected-revision", std::to_string(revision)})
                .exit,
            0);
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    // The creation used up one revision, so the first switch expects `revision + 1`. The counter
    // moves only when a switch succeeds; moving it after a failure would make the later switches
    // stale.
    uint64_t at = revision + 1;
    // The limit of 40 bounds the writer by itself, so the reader may go on for a while with no
    // writer beside it.
    for (int i = 0; !stop && i < 40; ++i) {
      const std::string target = i % 2 == 0 ? "feat" : "main";
      if (kiv({"--project", root, "branch", "switch", target, "--actor", "w", "--reason", "loop",
               "--expected-revision", std::to_string(at)})
              .exit == 0)
        ++at;
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int reads = 0;
  // Only EXPECT checks may be used while the writer runs. An ASSERT would return from the test
  // with the thread still joinable, and destroying such a thread ends the whole process.
  while (std::chrono::steady_clock::now() < until) {
    const ProcessRun shown = kiv({"--project", root, "--json", "branch", "show", "feat"});
    ++reads;
    if (shown.exit == 0) {
      EXPECT_TRUE(shown.out.ends_with("\n}\n")) << shown.out;
      EXPECT_EQ(member_line(shown.out, "name"), "\"feat\"");
    } else {
      EXPECT_EQ(shown.out, "");
      EXPECT_NE(shown.err.find("\"code\":\"RevisionConflict\""), std::string::npos) << shown.err;
    }
  }
  // Set before the join, which would otherwise wait for the writer's remaining switches.
  stop = true;
  writer.join();
  EXPECT_GT(reads, 0);
}

}  // namespace

}  // namespace branch_e2e
