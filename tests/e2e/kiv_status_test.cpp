// The status and ready reads through the built `kiv`: a project that cannot
// be opened, the full, action and summary views of a real one, a projection
// left incomplete, and the limit of the ready list.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kiv_runs.hpp"

namespace status_e2e {
namespace {

namespace fs = std::filesystem;

using namespace kiv_e2e;
// Else a bare kiv(...) is ambiguous beside the library's namespace kiv in a batch.
using kiv_e2e::kiv;

// Every case runs in its own TempDir, so nothing one case prepares reaches the next. The error and
// the gap are checked separately because they do not move together: the last two cases fail with
// the same NotFound message, but a manifest on disk turns the gap from not_initialized into
// source_unreadable.
TEST(KivStatus, AProjectThatCannotBeOpenedPrintsItsOrganizationGapAndFails) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::string code;
    std::string error;  // the start of the report's message
    std::string gap;
  };
  const Case cases[] = {
      {"no runtime directory", [](const fs::path&) {}, "SourceUnavailable",
       "source unavailable: ", "not_initialized"},
      {"runtime directory without a store",
       [](const fs::path& root) { fs::create_directories(root / ".kiv"); }, "NotFound",
       "not found: KIV database; initialize first", "not_initialized"},
      {"manifest without a store",
       [](const fs::path& root) {
         write_file(root / ".kiv" / "project.toml", "[project]\nname = \"demo\"\n");
       },
       "NotFound", "not found: KIV database; initialize first", "source_unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir.path());
    const ProcessRun run = kiv({"--project", dir.path().string(), "--json", "status"});
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(member_line(run.out, "ok"), "false");
    // The total is null, not 0, so a reader can tell a project that could not be opened from one
    // without work.
    EXPECT_EQ(member_line(run.out, "total"), "null");
    EXPECT_NE(run.out.find("\"code\": \"" + c.gap + "\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"target\": \"project\""), std::string::npos) << run.out;
    // The needle spans two line breaks and their indentation, so it also pins the layout and the
    // order of code before message. It ends inside the message, which leaves the rest of that text
    // free to vary.
    EXPECT_NE(run.out.find("\"error\": {\n    \"code\": \"" + c.code + "\",\n    \"message\": \"" + c.error),
              std::string::npos)
        << run.out;
    // The same failure goes to stderr as compact JSON on one line, while stdout carries the
    // indented report.
    EXPECT_TRUE(run.err.starts_with("{\"code\":\"" + c.code + "\",\"message\":\"" + c.error)) << run.err;
  }
}

TEST(KivStatus, SourceShaIsRefusedBeforeAnythingIsPrinted) {
  // Three characters and 41 characters miss the length of 40 from both sides. The 41 are valid hex
  // digits, so the length alone is what gets refused.
  check_cases({
      {{"status", "--source-sha", "abc"},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: --source-sha requires a full source SHA\n"}},
      {{"status", "--view", "full", "--source-sha", std::string(41, 'a')},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: --source-sha requires a full source SHA\n"}},
  });
}

TEST(KivStatus, FullViewOfARealProject) {
  StatusProject project;
  const ProcessRun run = kiv({"--project", project.project(), "status", "--view", "full", "--json"});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(member_line(run.out, "total"), "3");
  // The closing brace is part of the needle, so a further status in counts would fail it. The
  // numbers agree with the total above: 1 in progress + 2 ready = 3.
  EXPECT_NE(run.out.find("\n  \"counts\": {\n    \"in_progress\": 1,\n    \"ready\": 2\n  },\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(member_line(run.out, "current_total"), "1");
  EXPECT_EQ(member_line(run.out, "next_action"), "\"Go on\"");
  EXPECT_EQ(member_line(run.out, "freshness_basis"), "\"source_refresh\"");
  // A read without --cached refreshes the sources first, which is why it does not call itself
  // read-only; the cached read below does.
  EXPECT_EQ(member_line(run.out, "read_only"), "false");
  EXPECT_EQ(member_line(run.out, "ok"), "true");
  EXPECT_TRUE(run.out.ends_with("}\n"));

  // This runs after the plain read on the same project, so there is a recorded source state to
  // answer from. It also puts --json before the command, where the first call has it last.
  const ProcessRun cached =
      kiv({"--project", project.project(), "--json", "status", "--view", "full", "--cached"});
  ASSERT_EQ(cached.exit, 0) << cached.err;
  EXPECT_EQ(member_line(cached.out, "freshness_basis"), "\"last_recorded_source_state\"");
  EXPECT_EQ(member_line(cached.out, "read_only"), "true");
  EXPECT_EQ(member_line(cached.out, "source_refresh_performed"), "false");
  EXPECT_NE(cached.out.find("\"source_refresh_revision\": null"), std::string::npos) << cached.out;

  const ProcessRun text = kiv({"--project", project.project(), "status", "--view", "full"});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("Project: demo\nRevision: ")) << text.out;
  // The item in progress is the one that is not selectable: 3 total - 2 ready = 1.
  EXPECT_NE(text.out.find("\nWork: 3 total; 2 ready; 1 not selectable\nCurrent: A-1 — One\n"),
            std::string::npos)
      << text.out;
}

TEST(KivStatus, ActionAndSummaryViewsOfARealProject) {
  StatusProject project;
  const ProcessRun action = kiv({"--project", project.project(), "status"});
  ASSERT_EQ(action.exit, 0) << action.err;
  EXPECT_EQ(action.err, "");
  // Continue and Claimable together make up the selection, 1 + 2 = 3. Work in progress counts as
  // something to continue, not as waiting or blocked.
  EXPECT_TRUE(
      action.out.starts_with("Project: demo | 3 selected\nContinue: 1 | Claimable: 2 | Waiting: 0 | "
                             "Blocked: 0\nNext: "))
      << action.out;
  // For the same item this view prints the next action, Go on, where the full view prints the
  // title, One.
  EXPECT_NE(action.out.find("\n  current: A-1 — Go on\n"), std::string::npos) << action.out;

  const ProcessRun summary = kiv({"--project", project.project(), "status", "--view", "summary"});
  ASSERT_EQ(summary.exit, 0) << summary.err;
  EXPECT_TRUE(
      summary.out.starts_with("Project: demo | 3 selected | 1 active | 2 ready | 1 not selectable\nNext: "
                              "\"Go on\"\n"))
      << summary.out;

  // Two items are ready and the page holds one, so has_more must be true.
  const ProcessRun page =
      kiv({"--project", project.project(), "--json", "status", "--queue", "ready", "--page-size", "1"});
  ASSERT_EQ(page.exit, 0) << page.err;
  EXPECT_NE(page.out.find("\n  \"page\": {\n    \"has_more\": true,"), std::string::npos) << page.out;
}

TEST(KivStatus, AnIncompleteProjectionPrintsTheViewThenFailsStale) {
  StatusProject project;
  // This read happens while the ledger is still sound, so the project has been read once before
  // the file breaks.
  ASSERT_EQ(kiv({"--project", project.project(), "status", "--view", "full"}).exit, 0);
  // The bracket opens a YAML list that is not closed, so the ledger no longer parses.
  write_file(project.root() / "work.yaml", "work_items: [\n");
  // The order matters: the first pass meets the broken ledger in a refresh, and the cached pass,
  // which does no refresh, must then report the same incomplete state.
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached);
    std::vector<std::string> args = {"--project", project.project(), "--json", "status", "--view", "full"};
    if (cached) args.push_back("--cached");
    const ProcessRun run = kiv(args);
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(member_line(run.out, "ok"), "false");
    EXPECT_EQ(
        run.err,
        "{\"code\":\"SourceStale\",\"message\":\"source is stale: source refresh incomplete; run source "
        "reindex or use --json to inspect source_issues\"}\n");
  }
}

TEST(KivReady, TwelveReadyItemsShowTheFirstTenAndAskForALargerLimit) {
  std::string ledger = "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n";
  // The loop writes R-10 to R-21, 12 items. With two digits in each key, text order and number
  // order agree, so the first ten are R-10 to R-19.
  for (int i = 10; i < 22; ++i) {
    ledger += "  R-" + std::to_string(i) +
              ": {title: Item, status: ready, goals: [G-1], acceptance: [Works], "
              "next_action: Start}\n";
  }
  // The item in progress gives the queue its one entry that is not selectable.
  ledger += "  B-1: {title: Busy, status: in_progress, goals: [G-1], acceptance: [Works]}\n";
  StatusProject project(ledger);
  const ProcessRun text = kiv({"--project", project.project(), "ready"});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_TRUE(
      text.out.starts_with("Claim queue only. Use kiv status for current continuation and waits.\n"
                           "Ready: 12; not selectable: 1; revision: "))
      << text.out;
  // R-19 is the tenth item, and the blocking reasons follow it directly in the needle, so R-20
  // cannot have been printed between them.
  EXPECT_NE(text.out.find("\nR-19 Item\n  Next: Start\nBlocking reasons: {\"status_not_selectable\":1}\n"),
            std::string::npos)
      << text.out;
  EXPECT_TRUE(text.out.ends_with("\nShowing 10 of 12; increase --limit for more.\n")) << text.out;

  const ProcessRun json = kiv({"--project", project.project(), "--json", "ready", "--cached"});
  ASSERT_EQ(json.exit, 0) << json.err;
  // The total counts the whole queue and not the ten rows shown; the truncated member tells the
  // two apart.
  EXPECT_EQ(member_line(json.out, "ready_total"), "12");
  EXPECT_EQ(member_line(json.out, "blocked_total"), "1");
  EXPECT_EQ(member_line(json.out, "truncated"), "true");
  EXPECT_EQ(member_line(json.out, "read_only"), "true");
  EXPECT_TRUE(json.out.ends_with("\n}\n"));
}

}  // namespace

}  // namespace status_e2e
