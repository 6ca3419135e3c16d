/*
 * Checks the status and ready commands at three depths. Argument lists are parsed into input
 * records and passed through the view checks; hand-built JSON reports go through the text
 * renderers; and whole commands run through their shared handler against project folders that the
 * tests build. A handler run yields both an outcome and the printed output, and the tests look at
 * both, because some failures come after a full report was printed and others must print nothing.
 * The JSON run and the text run of one folder are often compared with each other, so that wording
 * owned by another part need not be repeated here.
 */
#include "kiv/status/status_command.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/args/parser.hpp"
#include "core/json/reader.hpp"
#include "kiv/root_command.hpp"
#include "kiv/testing/handler_run.hpp"
#include "kiv/testing/project_folder.hpp"
#include "store/opening/store_open.hpp"
#include "store/sessions/session_lifecycle.hpp"

namespace kiv::cli::inline status {
namespace {

// For argument lists that are expected to parse. A refusal is recorded with its text, but the
// function still goes on to take the value, because ASSERT cannot leave a function that returns
// something. A list that should be refused needs its own call to the parser.
core::args::Matches parse_ok(std::vector<std::string_view> args) {
  auto parsed = core::args::parse(cli_command(), args);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().text;
  return std::move(*parsed);
}

using runtime::status::ReadyInput;
using runtime::status::StatusInput;

// Goes the same way as a real command line: the root grammar parses everything, then the
// subcommand's matches are read into the record. The list therefore starts at the subcommand or at
// a global option, without a program name, and must name a subcommand, since the result of
// subcommand() is dereferenced.
StatusInput status_of(std::vector<std::string_view> args) {
  auto root = parse_ok(std::move(args));
  auto read = read_args<StatusInput>(*root.subcommand());
  EXPECT_TRUE(read.has_value());
  return *read;
}

// Takes the bare command through both stages, so a changed default in the grammar shows up here as
// well as a changed default in the request.
TEST(StatusRecord, BareStatusReadsTheDefaults) {
  const StatusInput args = status_of({"status"});
  EXPECT_FALSE(args.queue);
  EXPECT_EQ(args.offset, 0u);
  EXPECT_EQ(args.page_size, 20);
  EXPECT_EQ(args.view, "action");
  EXPECT_TRUE(args.work.empty());
  EXPECT_FALSE(args.goal || args.milestone || args.branch || args.source_sha);
  EXPECT_FALSE(args.cached);

  auto request = status_request(args);
  ASSERT_TRUE(request.has_value());
  EXPECT_TRUE(request->action);
  // Compares an optional with a value, so an absent scope would fail. The action view carries a
  // scope even when no selector was given, and that scope is empty.
  EXPECT_EQ(request->scope, StatusScope{});
  EXPECT_FALSE(request->queue);
}

TEST(StatusRecord, EveryOptionReachesItsField) {
  // The global options stand before the subcommand and in the middle of its own options. The two
  // work values must still collect in order, A then B, although the project option separates them,
  // and the offset may carry a plus sign: "+7" reads as 7.
  const StatusInput args =
      status_of({"--json",       "status", "--queue",     "ready",     "--offset", "+7",     "--page-size",
                 "100",          "--work", "A",           "--project", "p",        "--work", "B",
                 "--goal",       "G",      "--milestone", "M",         "--branch", "B1",     "--cached",
                 "--source-sha", "abc"});
  EXPECT_EQ(args.queue, "ready");
  EXPECT_EQ(args.offset, 7u);
  EXPECT_EQ(args.page_size, 100);
  EXPECT_EQ(args.work, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(args.goal, "G");
  EXPECT_EQ(args.milestone, "M");
  EXPECT_EQ(args.branch, "B1");
  EXPECT_TRUE(args.cached);
  EXPECT_EQ(args.source_sha, "abc");

  // No view is named, so the default action view applies; that is what lets a queue and the scope
  // selectors pass together.
  auto request = status_request(args);
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(request->queue);
  EXPECT_EQ(request->queue->queue, "ready");
  EXPECT_EQ(request->queue->offset, 7u);
  EXPECT_EQ(request->queue->page_size, 100);
  // The braces fill the scope in declaration order: work, goal, milestone. The selectors move into
  // the scope, while branch and source SHA stay beside it on the request.
  EXPECT_EQ(request->scope, (StatusScope{{"A", "B"}, "G", "M"}));
  EXPECT_EQ(request->branch, "B1");
  EXPECT_EQ(request->source_sha, "abc");
  EXPECT_TRUE(request->cached);
}

// Each row is either accepted, and then the two flags say what the request must hold, or refused
// with an exact text, and then the flags are not looked at.
TEST(StatusRecord, ViewDecidesScopeActionFlagAndWhichCombinationsAreRefused) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view refusal;  // empty: accepted
    bool has_scope = false;
    bool action = false;
  };
  // The queue check comes before the scope check. The row with a queue, the full view and a work
  // key breaks both rules and must report the queue one. A branch is no scope selector, so the
  // full view accepts it.
  const Case cases[] = {
      {{"status", "--view", "summary"}, "", true, false},
      {{"status", "--view", "full"}, "", false, false},
      {{"status", "--view", "full", "--branch", "B"}, "", false, false},
      {{"status", "--queue", "waiting"}, "", true, true},
      {{"status", "--queue", "current", "--view", "summary"}, "--queue requires --view action"},
      {{"status", "--queue", "current", "--view", "full", "--work", "W"}, "--queue requires --view action"},
      {{"status", "--view", "full", "--work", "W"}, "scope selectors require --view action or summary"},
      {{"status", "--view", "full", "--goal", "G"}, "scope selectors require --view action or summary"},
      {{"status", "--view", "full", "--milestone", "M"}, "scope selectors require --view action or summary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto request = status_request(status_of(c.args));
    // A refused request has no value, so the row ends here before the checks below dereference it.
    if (!c.refusal.empty()) {
      ASSERT_FALSE(request.has_value());
      EXPECT_EQ(request.error().kind, core::ErrorKind::InvalidInput);
      EXPECT_EQ(request.error().text, c.refusal);
      continue;
    }
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->scope.has_value(), c.has_scope);
    // No accepted row names a selector, so a scope that is present must be empty. The full view
    // has none at all, which is different from an empty one.
    if (c.has_scope) {
      EXPECT_EQ(request->scope, StatusScope{});
    }
    EXPECT_EQ(request->action, c.action);
  }
}

TEST(ReadyRecord, DefaultsAndValues) {
  auto bare = parse_ok({"ready"});
  auto args = read_args<ReadyInput>(*bare.subcommand());
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(args->limit, 10u);
  EXPECT_FALSE(args->branch);
  EXPECT_FALSE(args->cached);

  // A limit of 0 passes the parser because the grammar sets no range for it. The range of 1 to 100
  // is checked later by the command itself, so the record must be able to carry a value out of
  // range.
  auto given = parse_ok({"ready", "--limit", "0", "--branch", "B", "--cached"});
  args = read_args<ReadyInput>(*given.subcommand());
  EXPECT_EQ(args->limit, 0u);
  EXPECT_EQ(args->branch, "B");
  EXPECT_TRUE(args->cached);
}

// Global options count wherever they stand around a known subcommand, but not after an unknown
// one.
TEST(CliRecord, GlobalsAnywhereAndDefaultProject) {
  auto root = parse_ok({"status", "--project", "there", "--json"});
  Cli cli = read_cli(root);
  EXPECT_EQ(cli.globals.project, "there");
  EXPECT_TRUE(cli.globals.json);
  ASSERT_NE(cli.command, nullptr);
  EXPECT_EQ(cli.command->command().name, "status");

  // An empty command line is valid: the project falls back to the current folder and the command
  // pointer is null, so a caller must test it before use.
  auto bare = parse_ok({});
  cli = read_cli(bare);
  EXPECT_EQ(cli.globals.project, ".");
  EXPECT_FALSE(cli.globals.json);
  EXPECT_EQ(cli.command, nullptr);

  // The unknown first word turns the whole rest into an external command line. The --json after it
  // belongs to that command, so it stays in the list and the global flag remains false.
  auto external = parse_ok({"frob", "--json", "x"});
  cli = read_cli(external);
  EXPECT_FALSE(cli.globals.json);
  EXPECT_EQ(cli.external, (std::vector<std::string>{"frob", "--json", "x"}));
}

}  // namespace
// clang-format off
}  // namespace kiv::cli::status
// clang-format on

namespace kiv::cli::inline status {
namespace {

using testing::ProjectFolder;

using StatusRun = testing::HandlerRun;

// Callers leave out the word "status"; it is put in front of the function's own copy of the list.
// The json flag picks the output form, and the view is chosen through the arguments as on the
// command line.
StatusRun run_status_line(const std::string& project, bool json, std::vector<std::string_view> args) {
  args.insert(args.begin(), "status");
  return testing::run_shared_handler<runtime::operations::Operation::Status, run_status>(project, json, args);
}

// Text that does not parse is recorded as a failure together with the text itself, and yields a
// null value instead of dereferencing an empty result.
core::Json parsed(const std::string& text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : core::Json();
}

// Printed as one line for the whole block. It covers both the source text and the checkpoint text,
// so two shortened texts still give a single note.
constexpr std::string_view kShortenedNote =
    "    Text shortened to 240 characters; use work show KEY for the full source action or session show "
    "SESSION for the checkpoint.\n";

// Builds the progress object of a work item. The second argument has three states: absent leaves
// the checkpoint null, false adds a checkpoint with its full text, true adds one marked as
// shortened. The times 1700 and 1800 differ so that the source and the checkpoint cannot be mixed
// up in the expected text.
core::Json progress_of(bool source_truncated, std::optional<bool> checkpoint_truncated) {
  core::Json progress{{"source_next_action",
                       {{"text", "Do it"},
                        {"locator", "file:///w.yaml"},
                        {"source_revision", 3},
                        {"projected_at", 1700},
                        {"truncated", source_truncated}}},
                      {"latest_checkpoint_next_action", nullptr},
                      {"boundary", "Edges stay."}};
  // Tests whether a value is present, not whether it is true; an explicit false still adds the
  // checkpoint.
  if (checkpoint_truncated) {
    progress["latest_checkpoint_next_action"] = {{"text", "Resume"},
                                                 {"checkpoint_id", "C1"},
                                                 {"session_id", "S1"},
                                                 {"recorded_at", 1800},
                                                 {"actor", {{"agent_id", "agent-a"}}},
                                                 {"session_label", {{"agent_id", "label-a"}}},
                                                 {"truncated", *checkpoint_truncated}};
  }
  return progress;
}

// The expected texts are put together from four blocks and the note, so each row shows which
// blocks appear and in which order: source, then checkpoint or the line that says there is none,
// then the note.
TEST(WorkProgressText, SourceAndCheckpointBlocksWithTheShortenedNoteAtMostOnce) {
  const std::string source =
      "  Source next: Do it\n    Source: file:///w.yaml r3; projected_at (Unix ms): 1700\n";
  // A replacement changes the action's text only. The source line below it still names the
  // locator, revision and time of the original source action.
  const std::string replaced =
      "  Source next: Other\n    Source: file:///w.yaml r3; projected_at (Unix ms): 1700\n";
  const std::string checkpoint =
      "  Checkpoint next: Resume\n    Checkpoint: C1; session: S1; recorded_at (Unix ms): 1800\n"
      "    Caller: agent-a (unverified); session label: label-a (not caller proof)\n"
      "    Context hash: unverified. Edges stay.\n";
  const std::string none = "  Latest checkpoint: none in this work/branch scope\n";
  const std::string note(kShortenedNote);
  struct Case {
    const char* name;
    core::Json progress;
    std::optional<std::string_view> replacement;
    std::string expected;
  };
  // The note depends on the texts that are really shown. With a replacement the source text is
  // gone, so its truncated flag no longer counts: true and false give no note, while true and true
  // give one because of the checkpoint. The last row fixes the fallbacks: a null locator prints
  // "unknown", a missing revision or time prints "null", a missing actor prints "not declared",
  // and other missing texts stay empty.
  const Case cases[] = {
      {"null", nullptr, std::nullopt, ""},
      {"source only", progress_of(false, std::nullopt), std::nullopt, source + none},
      {"source shortened", progress_of(true, std::nullopt), std::nullopt, source + none + note},
      {"both shortened", progress_of(true, true), std::nullopt, source + checkpoint + note},
      {"checkpoint shortened", progress_of(false, true), std::nullopt, source + checkpoint + note},
      {"replacement hides the source's note", progress_of(true, false), "Other", replaced + checkpoint},
      {"replacement keeps the checkpoint's note", progress_of(true, true), "Other",
       replaced + checkpoint + note},
      {"missing members",
       core::Json{{"source_next_action", {{"locator", nullptr}}},
                  {"latest_checkpoint_next_action", {{"text", "R"}}}},
       std::nullopt,
       "  Source next: \n    Source: unknown rnull; projected_at (Unix ms): null\n"
       "  Checkpoint next: R\n    Checkpoint: ; session: ; recorded_at (Unix ms): null\n"
       "    Caller: not declared (unverified); session label:  (not caller proof)\n    Context hash: "
       "unverified. \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_work_text(c.progress, c.replacement), c.expected);
  }
}

TEST(StatusViewText, ActionTextShowsQueuesGapsAndHistoryWithMissingMembersAsNull) {
  // The waiting count and the number of blocked checks are left out on purpose of the data, so
  // both must print as null. The ready entry has a null next action, which prints the fallback
  // "Inspect work show", and the empty waiting list adds no line. List members need an extra pair
  // of braces, since each is an array holding one object.
  const core::Json report{
      {"total", 3},
      {"current_total", 1},
      {"ready_count", 1},
      {"blocked_count", 0},
      {"guidance", {{"next_action", "Prepare it"}}},
      {"current",
       {{{"key", "A-1"}, {"next_action", "Go on"}, {"progress", progress_of(false, std::nullopt)}}}},
      {"ready", {{{"key", "A-2"}, {"next_action", nullptr}, {"progress", nullptr}}}},
      {"waiting", core::Json::array()},
      {"organization", {{"gaps", {{{"code", "c"}, {"target", "A-1"}, {"detail", "d"}}}}}},
      {"context_gaps", {{{"code", "decision_unresolved"}, {"target", "D-1"}, {"detail", "add it"}}}},
      {"history", {{"source_completed", 2}, {"not_checked", 1}, {"verification_failed", 0}}},
      {"progress", nullptr}};
  // The order is part of the contract: counts, next step, queue entries with their progress
  // indented below, organization gaps, context gaps, history. The progress of A-1 follows its own
  // entry because the report's top-level progress is null.
  EXPECT_EQ(
      render_action_text("demo", report),
      "Project: demo | 3 selected\nContinue: 1 | Claimable: 1 | Waiting: null | Blocked: 0\nNext: Prepare "
      "it\n"
      "  current: A-1 — Go on\n"
      "  Source next: Do it\n    Source: file:///w.yaml r3; projected_at (Unix ms): 1700\n"
      "  Latest checkpoint: none in this work/branch scope\n"
      "  ready: A-2 — Inspect work show\n"
      "  c [A-1]: d\n"
      "  decision_unresolved [D-1]: add it\n"
      "History: 2 source-completed; 1 not checked in this query; 0 failed verification; null checks "
      "blocked.\nDetails: kiv work show KEY; kiv status --view full; kiv intake inspect --source-sha SHA\n");

  // One item's progress is shown once, at the end, not under its entry.
  core::Json single = report;
  // Filling the top-level progress moves the block: the entry of A-1 still carries its own, but it
  // must no longer be printed there.
  single["progress"] = progress_of(false, std::nullopt);
  const std::string text = render_action_text("demo", single);
  // Equal first and last positions rule out a second block. That the block is present, and stands
  // at the very end, is shown by the next check.
  EXPECT_EQ(text.find("  Source next: "), text.rfind("  Source next: "));
  EXPECT_TRUE(text.ends_with("  Latest checkpoint: none in this work/branch scope\n")) << text;

  // A list cut at its first entries says how many more there are, and where they are shown.
  core::Json cut = report;
  // The omissions hold how many entries were left out, not the full length of the lists. Each list
  // shows one entry here, so the texts read "and 4 more" and "and 15 more", each directly below
  // its own list.
  cut["omissions"] = {{"gaps", 4}, {"context_gaps", 15}};
  const std::string shown = render_action_text("demo", cut);
  EXPECT_NE(
      shown.find("  c [A-1]: d\n  and 4 more; kiv --json status --view full lists every one\n"
                 "  decision_unresolved [D-1]: add it\n  and 15 more; kiv --json status --view full lists "
                 "every one\nHistory: "),
      std::string::npos)
      << shown;
  // A count of zero must act like a missing omissions member: the text is equal to that of the
  // uncut report, without an "and 0 more" line.
  cut["omissions"] = {{"gaps", 0}, {"context_gaps", 0}};
  EXPECT_EQ(render_action_text("demo", cut), render_action_text("demo", report));
}

// One report is changed step by step, and each change brings in a source of progress that takes
// precedence over the one before: suggested work, then current work, then the top-level progress.
TEST(StatusViewText, SummaryTextQuotesTheNextActionAndShowsCurrentOrSuggestedWork) {
  // The next action contains quotation marks so that the test can tell JSON output, which escapes
  // them, from plain text.
  core::Json report{{"total", 2},
                    {"current_total", 0},
                    {"ready_count", 1},
                    {"blocked_count", 1},
                    {"next_action", "Start \"A-2\""},
                    {"current", core::Json::array()},
                    {"suggested_work", {{"key", "A-2"}, {"progress", progress_of(false, std::nullopt)}}},
                    {"progress", nullptr}};
  const std::string head =
      "Project: demo | 2 selected | 0 active | 1 ready | 1 not selectable\nNext: \"Start \\\"A-2\\\"\"\n"
      "Details: kiv status --view full; kiv work show KEY\n";
  // The block comes from the renderer itself. Its exact wording is fixed by the work progress
  // test, so this test only shows where the block is placed and under which heading.
  const std::string block = render_work_text(progress_of(false, std::nullopt));
  EXPECT_EQ(render_summary_text("demo", report), head + "  Suggested work: A-2\n" + block);

  // The suggested work stays in the report but is passed over once there is a current item, and
  // the heading changes from "Suggested work" to "Work".
  report["current_total"] = 1;
  report["current"] = {{{"key", "A-1"}, {"progress", progress_of(false, std::nullopt)}}};
  EXPECT_EQ(
      render_summary_text("demo", report),
      "Project: demo | 2 selected | 1 active | 1 ready | 1 not selectable\nNext: \"Start \\\"A-2\\\"\"\n"
      "Details: kiv status --view full; kiv work show KEY\n  Work: A-1\n" +
          block);

  // The top-level progress replaces the per-item blocks and has no heading line. It is marked as
  // shortened, unlike the progress of A-1, so printing the wrong one would show.
  report["progress"] = progress_of(true, std::nullopt);
  EXPECT_EQ(
      render_summary_text("demo", report),
      "Project: demo | 2 selected | 1 active | 1 ready | 1 not selectable\nNext: \"Start \\\"A-2\\\"\"\n"
      "Details: kiv status --view full; kiv work show KEY\n" +
          render_work_text(progress_of(true, std::nullopt)));

  // An empty report still renders. Counts print as null, the next action prints as an unquoted
  // null, and no work block follows.
  EXPECT_EQ(render_summary_text("demo", core::Json::object()),
            "Project: demo | null selected | null active | null ready | null not selectable\nNext: null\n"
            "Details: kiv status --view full; kiv work show KEY\n");
}

// Both kinds of row fail, since the folder holds no project; the kind of error tells how far the
// run got. InvalidInput means the SHA was refused first, SourceUnavailable means that it passed
// and the open failed.
TEST(StatusCommand, SourceShaIsCheckedBeforeTheProjectIsOpened) {
  ProjectFolder folder;  // no `.kiv`: an accepted SHA goes on to the open and fails there
  const std::string hex40(40, 'a');
  // The 64-character value uses capital F and a digit, which shows that upper case is accepted
  // too.
  const std::string hex64 = std::string(63, 'F') + "0";
  struct Case {
    std::string sha;
    bool accepted;
  };
  // A full SHA has exactly 40 or 64 hexadecimal digits. The refused rows sit next to those
  // lengths, with 39, 41 and 63 characters, and one has 40 characters of which the last, "g", is
  // no hexadecimal digit.
  const Case cases[] = {{hex40, true},
                        {hex64, true},
                        {std::string(39, 'a'), false},
                        {hex40 + "a", false},
                        {hex64.substr(1), false},
                        {std::string(39, 'a') + "g", false},
                        {"abc", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sha);
    StatusRun run = run_status_line(folder.project(), true, {"--source-sha", c.sha});
    ASSERT_FALSE(run.outcome);
    if (c.accepted) {
      EXPECT_EQ(run.outcome.error().kind, core::ErrorKind::SourceUnavailable);
      continue;
    }
    EXPECT_EQ(run.outcome.error().kind, core::ErrorKind::InvalidInput);
    EXPECT_EQ(run.outcome.error().text, "--source-sha requires a full source SHA");
    // A refused argument prints nothing, not even the organization report that a project that
    // cannot be opened would get.
    EXPECT_EQ(run.out, "");
  }
}

// A failed open still prints a report that a JSON reader can use. The error kind and the gap code
// are independent: the same "not_initialized" gap comes with SourceUnavailable when there is no
// runtime directory and with NotFound when there is one without a store.
TEST(StatusCommand, AProjectThatCannotBeOpenedPrintsItsOrganizationGapThenFails) {
  struct Case {
    const char* name;
    std::function<void(ProjectFolder&)> prepare;
    core::ErrorKind kind;
    const char* gap;
  };
  const Case cases[] = {
      {"nothing", [](ProjectFolder&) {}, core::ErrorKind::SourceUnavailable, "not_initialized"},
      {"empty runtime directory",
       [](ProjectFolder& f) { std::filesystem::create_directories(f.root() / ".kiv"); },
       core::ErrorKind::NotFound, "not_initialized"},
      // As a fresh clone has it: init takes the manifest up (the next action names it).
      {"manifest only", [](ProjectFolder& f) { f.write_manifest(); }, core::ErrorKind::NotFound,
       "not_initialized"},
      // The refresh cannot load the manifest.
      {"store without manifest", [](ProjectFolder& f) { f.create_store(); },
       core::ErrorKind::SourceUnavailable, "source_unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectFolder folder;
    // The preparation runs on a new folder for each row, so no state carries over from one row to
    // the next.
    c.prepare(folder);
    StatusRun run = run_status_line(folder.project(), true, {"--view", "full"});
    ASSERT_FALSE(run.outcome);
    EXPECT_EQ(run.outcome.error().kind, c.kind) << run.outcome.error().display();
    const core::Json out = parsed(run.out);
    EXPECT_TRUE(run.out.ends_with("}\n"));
    EXPECT_EQ(out["ok"], false);
    // Null and not zero: the project was never read, so there is no count to report.
    EXPECT_TRUE(out["total"].is_null());
    EXPECT_EQ(out["error"]["code"], run.outcome.error().code());
    EXPECT_EQ(out["error"]["message"], run.outcome.error().display());
    // The size is asserted before the first entry is read. The single gap repeats the displayed
    // error as its detail, so the error member, the gap and the outcome must agree word for word.
    ASSERT_EQ(out["organization"]["gaps"].size(), 1u);
    const core::Json& gap = out["organization"]["gaps"][0];
    EXPECT_EQ(gap["code"], c.gap);
    EXPECT_EQ(gap["target"], "project");
    EXPECT_EQ(gap["detail"], run.outcome.error().display());
    // Without a readable project there is no work to suggest, so the next step at the top is the
    // one the organization report gives.
    EXPECT_EQ(out["next_action"], out["organization"]["next_action"]);

    // Run without a view, so this is the default action view; the organization report appears
    // there too and is not tied to the full view.
    StatusRun text = run_status_line(folder.project(), false, {});
    ASSERT_FALSE(text.outcome);
    EXPECT_TRUE(text.out.starts_with("Project organization: ")) << text.out;
    EXPECT_TRUE(text.out.ends_with("\n"));
    // The output ends with exactly one newline; an empty line at the end would break this.
    EXPECT_FALSE(text.out.ends_with("\n\n"));
  }
}

// A folder that does not exist at all differs from one without a project: there is nothing to
// describe, so the error is Io and no organization report is printed.
TEST(StatusCommand, AMissingProjectFolderIsAnIoErrorWithNothingPrinted) {
  ProjectFolder folder;
  StatusRun run = run_status_line((folder.root() / "gone").string(), true, {});
  ASSERT_FALSE(run.outcome);
  EXPECT_EQ(run.outcome.error().kind, core::ErrorKind::Io);
  EXPECT_EQ(run.out, "");
}

// Current A-2 (no priority), A-3 ("a"), A-1 ("b"); ready A-4; completed A-5.
constexpr std::string_view kFullViewLedger =
    "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\n"
    "work_items:\n"
    "  A-1: {title: First, status: in_progress, priority: b, goals: [G-1], acceptance: [Works], next_action: "
    "Do b}\n"
    "  A-2: {title: Second, status: in_progress, goals: [G-1], acceptance: [Works], next_action: Do none}\n"
    "  A-3: {title: Third, status: claimed, priority: a, goals: [G-1], acceptance: [Works], next_action: Do "
    "a}\n"
    "  A-4: {title: Fourth, status: ready, goals: [G-1], acceptance: [Works], next_action: Do four}\n"
    "  A-5: {title: Done, status: completed, goals: [G-1], acceptance: [Done]}\n";
// The minimal profile asks no milestone and no rules source of a work item.
constexpr std::string_view kMinimalProfile = "context_profile = \"minimal\"\n";

// Returns the member names in the order the object gives them; the expected lists are
// alphabetical. Comparing whole lists makes an added member fail just as a removed one does.
std::vector<std::string> keys_of(const core::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, _] : object.items()) keys.push_back(key);
  return keys;
}

// Follows one ledger of five items through the JSON and the text form of the full view. The
// minimal profile is needed here: under the standard one none of these items would be executable
// and nothing would be suggested.
TEST(StatusCommand, FullViewCountsOrdersCurrentWorkAndSuggestsExecutableWork) {
  ProjectFolder folder;
  folder.make_project(kFullViewLedger, kMinimalProfile);
  StatusRun run = run_status_line(folder.project(), true, {"--view", "full"});
  ASSERT_TRUE(run.outcome) << run.outcome.error().display() << "\n" << run.out;
  const core::Json out = parsed(run.out);
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"blocked_count",
                                                    "branch_id",
                                                    "context_gap_total",
                                                    "context_gaps",
                                                    "counts",
                                                    "current",
                                                    "current_total",
                                                    "freshness_basis",
                                                    "held_ready_count",
                                                    "next_action",
                                                    "ok",
                                                    "organization",
                                                    "project",
                                                    "project_id",
                                                    "project_revision",
                                                    "read_only",
                                                    "ready_count",
                                                    "snapshot",
                                                    "source_issues",
                                                    "source_refresh_performed",
                                                    "source_warnings",
                                                    "suggested_work",
                                                    "total"}));
  // A-3 is the claimed item, A-5 the completed one, A-1 and A-2 are in progress and A-4 is ready.
  EXPECT_EQ(core::json::compact(out["counts"]),
            "{\"claimed\":1,\"completed\":1,\"in_progress\":2,\"ready\":1}");
  EXPECT_EQ(out["total"], 5);
  // Claimed work counts as current together with work in progress: A-3 plus A-1 and A-2 makes
  // three.
  EXPECT_EQ(out["current_total"], 3);
  ASSERT_EQ(out["current"].size(), 3u);
  // Current work is ordered by priority, and an item without one comes first: A-2 with none, A-3
  // with "a", A-1 with "b". Ledger order or key order would put A-1 first.
  EXPECT_EQ(out["current"][0]["external_key"], "A-2");
  EXPECT_EQ(out["current"][1]["external_key"], "A-3");
  EXPECT_EQ(out["current"][2]["external_key"], "A-1");
  EXPECT_EQ(out["ready_count"], 1);
  // The three current items are what cannot be claimed anew. Together with the one ready and the
  // one completed item they make up the total of five, so completed work is not counted as
  // blocked.
  EXPECT_EQ(out["blocked_count"], 3);
  EXPECT_EQ(out["project"], "demo");
  EXPECT_EQ(out["project_id"], folder.project_id());
  EXPECT_EQ(out["project_revision"], folder.revision());
  EXPECT_TRUE(out["branch_id"].is_null());
  EXPECT_EQ(out["freshness_basis"], "source_refresh");
  EXPECT_EQ(out["organization"]["business_execution_ready"], true);
  // The first current item is suggested ahead of the ready A-4.
  EXPECT_EQ(out["suggested_work"]["external_key"], "A-2");
  // "Do none" is the text of A-2's next action in the ledger, not a sign that there is nothing to
  // do.
  EXPECT_EQ(out["next_action"], "Do none");

  const core::Json& view = out["current"][0];
  EXPECT_EQ(keys_of(view),
            (std::vector<std::string>{"archived", "blocker", "external_key", "freshness", "id", "milestone",
                                      "next_action", "ordinary_completion", "ordinary_work_policy", "owner",
                                      "priority", "raw_status", "revision", "source_ref", "source_revision",
                                      "status", "summary", "title"}));
  EXPECT_EQ(view["summary"], "Second");  // the title stands in for an empty summary
  EXPECT_TRUE(view["priority"].is_null());
  EXPECT_EQ(view["freshness"], "fresh");
  EXPECT_EQ(view["status"], "in_progress");
  EXPECT_TRUE(view["ordinary_work_policy"].is_null());

  StatusRun text = run_status_line(folder.project(), false, {"--view", "full"});
  ASSERT_TRUE(text.outcome) << text.outcome.error().display();
  // The revision is read from the folder, not written as a number, because it depends on how the
  // project was built. The head stops after the organization label, so the report that follows is
  // not fixed here.
  const std::string head = "Project: demo\nRevision: " + std::to_string(folder.revision()) +
                           "\nWork: 5 total; 1 ready; 3 not selectable\nCurrent: A-2 — Second\nStatus: "
                           "in_progress\nBlocker: none\nNext: Do none\nSource warnings: 0; issues: 0\n"
                           "Project organization: ";
  EXPECT_TRUE(text.out.starts_with(head)) << text.out;
  EXPECT_TRUE(text.out.ends_with("\n"));
  EXPECT_FALSE(text.out.ends_with("\n\n"));
}

// The suggestion is the first executable item, looked for among the current work and then among
// the ready work. Each row removes one more candidate.
TEST(StatusCommand, FullViewSuggestsOnlyWorkTheOrganizationAllows) {
  struct Case {
    const char* name;
    std::string_view ledger;
    std::string_view settings;
    const char* suggested;  // null: none
  };
  // In these ledgers an item without acceptance is not executable. In the first row A-2 has no
  // priority and would lead the current work, yet A-1 is suggested. In the second the only current
  // item lacks acceptance, so the ready A-2 takes its place.
  const Case cases[] = {
      // A-2 lacks acceptance, so the next current item is suggested.
      {"first executable current item",
       "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n"
       "  A-1: {title: One, status: in_progress, priority: b, goals: [G-1], acceptance: [Works], "
       "next_action: "
       "x}\n"
       "  A-2: {title: Two, status: in_progress, goals: [G-1], next_action: y}\n",
       kMinimalProfile, "A-1"},
      {"ready item when no current one is executable",
       "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n"
       "  A-1: {title: One, status: in_progress, goals: [G-1], next_action: x}\n"
       "  A-2: {title: Two, status: ready, goals: [G-1], acceptance: [Works], next_action: y}\n",
       kMinimalProfile, "A-2"},
      // The standard profile wants a milestone and a rules source: nothing is executable.
      {"nothing executable", kFullViewLedger, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectFolder folder;
    folder.make_project(c.ledger, c.settings);
    StatusRun run = run_status_line(folder.project(), true, {"--view", "full"});
    ASSERT_TRUE(run.outcome) << run.outcome.error().display();
    const core::Json out = parsed(run.out);
    // This ledger does have three current items. With none of them executable the suggestion is
    // null, the next action comes from the organization report, and the text form leaves out its
    // current line.
    if (c.suggested == nullptr) {
      EXPECT_TRUE(out["suggested_work"].is_null());
      EXPECT_EQ(out["next_action"], out["organization"]["next_action"]);
      StatusRun text = run_status_line(folder.project(), false, {"--view", "full"});
      EXPECT_EQ(text.out.find("\nCurrent: "), std::string::npos) << text.out;
      continue;
    }
    ASSERT_TRUE(out["suggested_work"].is_object());
    EXPECT_EQ(out["suggested_work"]["external_key"], c.suggested);
    // The next action at the top must belong to the suggested item, not to the first current one,
    // which may have been skipped.
    EXPECT_EQ(out["next_action"], out["suggested_work"]["next_action"]);
  }
}

TEST(StatusCommand, FullViewOfTheCurrentBranchTheMainLineAndAChosenBranch) {
  ProjectFolder folder;
  folder.make_project(kFullViewLedger);
  // The folder stays on the new branch after this call, and the returned value is the id that the
  // view has to report for it.
  const std::string feature = folder.switch_to_new_branch("feature");
  struct Case {
    std::vector<std::string_view> args;
    core::Json branch_id;
  };
  // Without a branch option the branch the folder is on is used. The main line is named "main" on
  // the command line but has a null id in the output, so its row expects null. The last row names
  // the branch and refreshes, where the other two read the recorded state.
  const Case cases[] = {
      {{"--view", "full", "--cached"}, feature},
      {{"--view", "full", "--cached", "--branch", "main"}, nullptr},
      {{"--view", "full", "--branch", "feature"}, feature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    StatusRun run = run_status_line(folder.project(), true, c.args);
    ASSERT_TRUE(run.outcome) << run.outcome.error().display();
    EXPECT_EQ(parsed(run.out)["branch_id"], c.branch_id);
  }

  // An unknown branch fails and prints nothing; it does not fall back to the current branch.
  StatusRun unknown = run_status_line(folder.project(), true, {"--view", "full", "--branch", "nope"});
  ASSERT_FALSE(unknown.outcome);
  EXPECT_EQ(unknown.outcome.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(unknown.out, "");
}

// Business execution readiness counts executable work and readable sources; the context gaps the full view
// lists after it are not counted there, and where it reads true the gaps' line says so.
TEST(StatusCommand, FullViewSaysTheReadinessDoesNotCoverItsContextGaps) {
  // The profile alone decides the readiness: minimal gives true, standard gives false. Everything
  // else in the folder is the same in both rounds.
  for (bool ready : {true, false}) {
    SCOPED_TRACE(ready);
    ProjectFolder folder;
    folder.write("adr/0001-use-sqlite.md",
                 "---\nid: ADR-1\nstatus: accepted\n---\n# Use SQLite\n\nWe use it.\n");
    // The manifest names a second source next to the ledger, a directory of decision files, so the
    // project is built step by step instead of through make_project. The store has to exist before
    // the refresh can fill it.
    folder.write_manifest(std::string(testing::kLedgerSource) +
                              "\n[[sources]]\ndomain = \"decisions\"\nrole = \"supporting\"\npath = "
                              "\"adr\"\nadapter = \"markdown-directory-v1\"\n",
                          ready ? kMinimalProfile : std::string_view());
    folder.write("work.yaml", kFullViewLedger);
    folder.create_store();
    folder.refresh();
    const core::Json out = parsed(run_status_line(folder.project(), true, {"--view", "full"}).out);
    // These two assertions guard the premise of the test. Without the intended readiness, or
    // without a single context gap, the check of the text below would say nothing.
    ASSERT_EQ(out["organization"]["business_execution_ready"], ready) << out.dump(2);
    ASSERT_GT(out["context_gap_total"].get<uint64_t>(), 0u) << out.dump(2);
    const std::string text = run_status_line(folder.project(), false, {"--view", "full"}).out;
    // The newline at both ends makes this a whole-line match. In the round that is not ready, a
    // line carrying the added remark would therefore not match the bare count.
    const std::string line =
        fmt::format("\nContext gaps: {}{}\n", out["context_gap_total"].get<uint64_t>(),
                    ready ? " (business execution readiness does not count them; each leaves the contexts it "
                            "concerns incomplete until it is repaired)"
                          : "");
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // The remark refers to the readiness, so the line that states the readiness must come first.
    EXPECT_LT(text.find("\nBusiness execution ready: "), text.find(line));
  }
}

TEST(StatusCommand, AnIncompleteProjectionPrintsTheViewThenFailsStale) {
  ProjectFolder folder;
  folder.make_project(kFullViewLedger);
  // The ledger is broken only after a complete build, so the store already holds a good earlier
  // state that the view can still show.
  folder.write("work.yaml", testing::kBrokenLedger);
  // The refreshing run goes first, as it is the one that reads the broken ledger. The cached run
  // then reports from what was last recorded, and must fail in the same way without reading the
  // sources again.
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached);
    std::vector<std::string_view> args = {"--view", "full"};
    if (cached) args.push_back("--cached");
    StatusRun run = run_status_line(folder.project(), true, args);
    ASSERT_FALSE(run.outcome);
    EXPECT_EQ(run.outcome.error().display(),
              "source is stale: source refresh incomplete; run source reindex or use --json to inspect "
              "source_issues");
    // The run failed but still printed a complete JSON document, so its reader has to go by "ok"
    // and not by the presence of output.
    const core::Json out = parsed(run.out);
    EXPECT_EQ(out["ok"], false);
    EXPECT_EQ(out["freshness_basis"], cached ? "last_recorded_source_state" : "source_refresh");
  }
}

TEST(StatusCommand, ActionAndSummaryViewsCarryTheReadMetadata) {
  ProjectFolder folder;
  folder.make_project(kFullViewLedger, kMinimalProfile);
  StatusRun action = run_status_line(folder.project(), true, {});
  ASSERT_TRUE(action.outcome) << action.outcome.error().display();
  const core::Json report = parsed(action.out);
  EXPECT_EQ(report["project_revision"], folder.revision());
  EXPECT_EQ(report["freshness_basis"], "source_refresh");
  EXPECT_EQ(report["ok"], true);
  EXPECT_TRUE(report.contains("snapshot"));
  EXPECT_EQ(report["current_total"], 3);
  // The page member exists only when a queue was asked for; its absence is not the same as an
  // empty page.
  EXPECT_FALSE(report.contains("page"));

  // Three items are current and the page holds two, so the total stays 3 and has_more is true. The
  // total counts the whole queue, not the page.
  StatusRun page = run_status_line(folder.project(), true, {"--queue", "current", "--page-size", "2"});
  ASSERT_TRUE(page.outcome) << page.outcome.error().display();
  const core::Json paged = parsed(page.out);
  EXPECT_EQ(paged["page"]["total"], 3);
  EXPECT_EQ(paged["page"]["items"].size(), 2u);
  EXPECT_EQ(paged["page"]["has_more"], true);

  // Narrowing the scope to A-4 changes the counts as well as the entries: one selected, none to
  // continue, one claimable, although the project has five items.
  StatusRun text = run_status_line(folder.project(), false, {"--work", "A-4"});
  ASSERT_TRUE(text.outcome) << text.outcome.error().display();
  EXPECT_TRUE(text.out.starts_with("Project: demo | 1 selected\nContinue: 0 | Claimable: 1 | ")) << text.out;

  StatusRun summary = run_status_line(folder.project(), true, {"--view", "summary", "--cached"});
  ASSERT_TRUE(summary.outcome) << summary.outcome.error().display();
  // A cached run reports itself as read-only and names the last recorded state as its basis, where
  // the refreshing runs above name the source refresh.
  const core::Json view = parsed(summary.out);
  EXPECT_EQ(view["read_only"], true);
  EXPECT_EQ(view["freshness_basis"], "last_recorded_source_state");
  StatusRun summary_text = run_status_line(folder.project(), false, {"--view", "summary"});
  ASSERT_TRUE(summary_text.outcome);
  EXPECT_TRUE(summary_text.out.starts_with("Project: demo | 5 selected | 3 active | 1 ready | "))
      << summary_text.out;
  // The next action is printed as a JSON string, hence the opening quotation mark.
  EXPECT_NE(summary_text.out.find("\nNext: \""), std::string::npos) << summary_text.out;

  // A key that matches no work item is an error, not an empty selection, and nothing is printed
  // for it.
  StatusRun unknown = run_status_line(folder.project(), true, {"--view", "summary", "--work", "NOPE"});
  ASSERT_FALSE(unknown.outcome);
  EXPECT_EQ(unknown.outcome.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(unknown.out, "");
}

using ReadyRun = testing::HandlerRun;

// Works like its status counterpart: callers pass only the options, and the command word is put in
// front of the copied list.
ReadyRun run_ready_line(const std::string& project, bool json, std::vector<std::string_view> args) {
  args.insert(args.begin(), "ready");
  return testing::run_shared_handler<runtime::operations::Operation::Ready, run_ready>(project, json, args);
}

// Twelve ready items R-01..R-12 and four that cannot be claimed: B-1 is in
// progress, B-2 waits on two missing items, B-3 is blocked, B-4 waits on B-1.
std::string ready_ledger() {
  std::string ledger = "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n";
  // Twelve items are more than the default limit of 10, so a run without a limit has to cut the
  // list. The two-digit keys sort the same as text and as numbers; without the zero, R-10 would
  // come before R-2 as text.
  for (int i = 1; i <= 12; ++i) {
    // Doubled braces are how fmt writes a literal brace. For 3 this gives the key R-03, the title
    // "Item 3" and the next action "Start 3".
    ledger += fmt::format(
        "  R-{:02}: {{title: Item {}, status: ready, goals: [G-1], acceptance: [Works], "
        "next_action: Start {}}}\n",
        i, i, i);
  }
  // This part is plain text that does not pass through fmt, so its braces are single.
  ledger +=
      "  B-1: {title: Busy, status: in_progress, goals: [G-1], acceptance: [Works]}\n"
      "  B-2: {title: Waits, status: ready, goals: [G-1], acceptance: [Works], depends_on: [X-1, X-2]}\n"
      "  B-3: {title: Stuck, status: blocked, blocker: vendor, goals: [G-1], acceptance: [Works]}\n"
      "  B-4: {title: Later, status: planned, goals: [G-1], acceptance: [Works], depends_on: [B-1]}\n";
  return ledger;
}

// As with the source SHA, both kinds of row fail and the error tells whether the limit was refused
// or the run went on to the open.
TEST(ReadyCommand, TheLimitIsCheckedBeforeTheProjectIsOpened) {
  ProjectFolder folder;  // no `.kiv`: a limit that passes goes on to the open and fails there
  struct Case {
    const char* limit;
    bool accepted;
  };
  // The values are the two ends of the allowed range and their neighbours outside it.
  for (const Case& c : {Case{"0", false}, Case{"101", false}, Case{"1", true}, Case{"100", true}}) {
    SCOPED_TRACE(c.limit);
    ReadyRun run = run_ready_line(folder.project(), true, {"--limit", c.limit});
    ASSERT_FALSE(run.outcome);
    // Holds for both kinds of row. Unlike status, this command prints no organization report when
    // the project cannot be opened.
    EXPECT_EQ(run.out, "");
    if (c.accepted) {
      EXPECT_EQ(run.outcome.error().kind, core::ErrorKind::SourceUnavailable);
      continue;
    }
    EXPECT_EQ(run.outcome.error().display(), "invalid input: ready limit must be 1..100");
  }
}

TEST(ReadyCommand, ListsTheFirstLimitEntriesSamplesTheBlockedAndCountsTheirReasons) {
  ProjectFolder folder;
  folder.make_project(ready_ledger(), kMinimalProfile);
  ReadyRun run = run_ready_line(folder.project(), true, {});
  ASSERT_TRUE(run.outcome) << run.outcome.error().display() << "\n" << run.out;
  const core::Json out = parsed(run.out);
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{
                              "blocked_sample", "blocked_total", "branch_id", "diagnostic_counts",
                              "freshness_basis", "held_ready_count", "ok", "organization", "project_revision",
                              "queue_basis", "read_only", "ready", "ready_total", "snapshot", "source_issues",
                              "source_refresh_performed", "source_warnings", "truncated"}));
  // The total counts all twelve items, while the list stops at the default limit: R-01 to R-10 are
  // shown, and the truncated flag tells that more exist.
  EXPECT_EQ(out["ready_total"], 12);
  ASSERT_EQ(out["ready"].size(), 10u);
  EXPECT_EQ(out["ready"][0]["external_key"], "R-01");
  EXPECT_EQ(out["ready"][9]["external_key"], "R-10");
  EXPECT_EQ(out["truncated"], true);
  // The total covers B-1 to B-4, but the sample holds only three of them. The reasons below are
  // counted over all four, not over the sample, and add up to five, so one item can have more than
  // one reason.
  EXPECT_EQ(out["blocked_total"], 4);
  EXPECT_EQ(out["blocked_sample"].size(), 3u);
  EXPECT_TRUE(out["branch_id"].is_null());
  EXPECT_EQ(out["queue_basis"],
            "new claims only; blocked_total means not selectable, including active work; use status for "
            "continuation and waits");
  // B-2's two missing dependencies count once.
  EXPECT_EQ(core::json::compact(out["diagnostic_counts"]),
            "{\"active_blocker\":1,\"dependency_not_completed\":1,\"missing_dependency\":1,"
            "\"status_not_selectable\":2}");

  const core::Json& entry = out["ready"][0];
  // A queue entry has the members of a work item in the full view plus three of its own:
  // active_claims, diagnostics and ready.
  EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"active_claims",
                                                      "archived",
                                                      "blocker",
                                                      "diagnostics",
                                                      "external_key",
                                                      "freshness",
                                                      "id",
                                                      "milestone",
                                                      "next_action",
                                                      "ordinary_completion",
                                                      "ordinary_work_policy",
                                                      "owner",
                                                      "priority",
                                                      "raw_status",
                                                      "ready",
                                                      "revision",
                                                      "source_ref",
                                                      "source_revision",
                                                      "status",
                                                      "summary",
                                                      "title"}));
  EXPECT_EQ(entry["ready"], true);
  // An entry that can be claimed has empty lists here, not null or missing ones, so a reader can
  // loop over them without a check.
  EXPECT_EQ(entry["diagnostics"], core::Json::array());
  EXPECT_EQ(entry["active_claims"], core::Json::array());
  for (const core::Json& blocked : out["blocked_sample"]) {
    EXPECT_EQ(blocked["ready"], false);
    // Every sampled entry must give at least one reason. The assertion also comes before the first
    // diagnostic is read.
    ASSERT_FALSE(blocked["diagnostics"].empty());
    EXPECT_EQ(keys_of(blocked["diagnostics"][0]),
              (std::vector<std::string>{"code", "detail", "work_item_key"}));
  }

  ReadyRun text = run_ready_line(folder.project(), false, {});
  ASSERT_TRUE(text.outcome) << text.outcome.error().display();
  const std::string head =
      "Claim queue only. Use kiv status for current continuation and waits.\nReady: 12; not "
      "selectable: 4; revision: " +
      std::to_string(folder.revision()) + "\nR-01 Item 1\n  Next: Start 1\n";
  EXPECT_TRUE(text.out.starts_with(head)) << text.out;
  // The last line appears because only ten of the twelve items are shown. The reasons are printed
  // as compact JSON, the same text as in the JSON output.
  EXPECT_TRUE(
      text.out.ends_with("\n  Next: Start 10\nBlocking reasons: "
                         "{\"active_blocker\":1,\"dependency_not_completed\":1,\"missing_dependency\":"
                         "1,\"status_not_selectable\":2}\nShowing 10 of 12; increase --limit for more.\n"))
      << text.out;
  // The organization allows execution and there is ready work: no organization next step.
  EXPECT_EQ(text.out.find("\nNext: "), std::string::npos) << text.out;

  // A limit equal to the number of ready items shows all of them, so the line about showing a part
  // must be gone.
  ReadyRun all = run_ready_line(folder.project(), false, {"--limit", "12"});
  ASSERT_TRUE(all.outcome) << all.outcome.error().display();
  EXPECT_EQ(all.out.find("Showing "), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("\nR-12 Item 12\n"), std::string::npos) << all.out;
}

// Either condition alone is enough for the next step to appear. In the first row no item is ready;
// in the second A-4 is ready but the profile's demands are not met.
TEST(ReadyCommand, WithoutReadyWorkOrAnOrganizationReadyForExecutionTheNextStepIsShown) {
  struct Case {
    const char* name;
    std::string_view ledger;
    std::string_view settings;
  };
  const Case cases[] = {
      {"nothing ready", "work_items:\n  A-1: {title: One, status: in_progress, acceptance: [Works]}\n",
       kMinimalProfile},
      // The standard profile wants a milestone and a rules source.
      {"organization not ready", kFullViewLedger, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectFolder folder;
    folder.make_project(c.ledger, c.settings);
    ReadyRun run = run_ready_line(folder.project(), true, {});
    ASSERT_TRUE(run.outcome) << run.outcome.error().display();
    // The sentence is taken from the JSON run of the same folder, so the test checks that both
    // forms agree and where the line stands, directly before the reasons, without fixing its
    // wording.
    const std::string next = parsed(run.out)["organization"]["next_action"].get<std::string>();
    ReadyRun text = run_ready_line(folder.project(), false, {});
    ASSERT_TRUE(text.outcome) << text.outcome.error().display();
    EXPECT_NE(text.out.find("\nNext: " + next + "\nBlocking reasons: "), std::string::npos) << text.out;
  }
}

TEST(ReadyCommand, AClaimWithoutExpiryShowsANullExpiryOnTheClaimedEntry) {
  ProjectFolder folder;
  folder.make_project("work_items:\n  A-4: {title: Four, status: ready, acceptance: [Works]}\n",
                      kMinimalProfile);
  // Declared outside the block because the id is needed after the store is gone. The block ends
  // the store's lifetime before the command runs on the same project.
  std::string session_id;
  {
    auto store = store::opening::open_for_write(folder.database());
    ASSERT_TRUE(store) << store.error().display();
    // The session claims A-4 as it starts, and no expiry is given. Project id and revision are
    // read from the folder so that they match what it has just recorded.
    auto started = store::sessions::start_session_entry(
        *store, folder.project_id(), folder.revision(),
        {.agent_id = "agent-a", .provider = "p", .model = "m", .work = "A-4", .claim = true});
    ASSERT_TRUE(started) << started.error().display();
    // A session could start without a claim, and the rest of the test would then have nothing to
    // look at.
    ASSERT_TRUE(started->claim);
    session_id = started->session.id;
  }
  ReadyRun run = run_ready_line(folder.project(), true, {"--branch", "main"});
  ASSERT_TRUE(run.outcome) << run.outcome.error().display();
  const core::Json out = parsed(run.out);
  // A-4 still has the status ready in the ledger. The active claim alone takes it out of the ready
  // list and puts it among the entries that cannot be claimed.
  EXPECT_EQ(out["ready_total"], 0);
  EXPECT_TRUE(out["branch_id"].is_null());
  ASSERT_EQ(out["blocked_sample"].size(), 1u) << run.out;
  const core::Json& claimed = out["blocked_sample"][0];
  ASSERT_EQ(claimed["active_claims"].size(), 1u);
  const core::Json& claim = claimed["active_claims"][0];
  EXPECT_EQ(keys_of(claim), (std::vector<std::string>{"agent_id", "expires_at", "id", "session_id"}));
  // The expiry is present as null, not left out, so a claim without an end can be told from an
  // output that lacks the member.
  EXPECT_TRUE(claim["expires_at"].is_null());
  EXPECT_EQ(claim["agent_id"], "agent-a");
  EXPECT_EQ(claim["session_id"], session_id);
  EXPECT_EQ(claimed["diagnostics"][0]["code"], "active_claim");
}

TEST(ReadyCommand, AnIncompleteProjectionPrintsTheQueueThenFailsStale) {
  ProjectFolder folder;
  folder.make_project(kFullViewLedger);
  folder.write("work.yaml", testing::kBrokenLedger);
  // The same order as in the status test: the refreshing run meets the broken ledger first, and
  // the cached run then reads what was recorded.
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached);
    std::vector<std::string_view> args;
    if (cached) args.push_back("--cached");
    ReadyRun run = run_ready_line(folder.project(), true, args);
    ASSERT_FALSE(run.outcome);
    EXPECT_EQ(run.outcome.error().kind, core::ErrorKind::SourceStale);
    const core::Json out = parsed(run.out);
    EXPECT_EQ(out["ok"], false);
    // Only the cached run counts as read-only; the other one refreshes the source projection
    // before it answers.
    EXPECT_EQ(out["read_only"], cached);
  }
}

}  // namespace
// clang-format off
}  // namespace kiv::cli::status
// clang-format on
