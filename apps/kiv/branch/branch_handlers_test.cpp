/*
 * Runs the branch renderers against a real project folder made anew for each test and checks the
 * printed text, the JSON and the error messages. Create and list go through a parsed command line,
 * while the other helpers hand a ready record to the renderer. Each write moves the project
 * revision, so the helpers read the current one just before they use it, and tests that expect a
 * refusal compare the revision before and after.
 */
#include "kiv/branch/branch_handlers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "kiv/testing/handler_run.hpp"
#include "kiv/testing/project_folder.hpp"
#include "kiv/testing/record_run.hpp"

namespace kiv::cli::inline branch {
namespace {

using core::Json;
using runtime::branch::BranchCloseArgs;
using runtime::branch::BranchSwitchArgs;
using runtime::operations::Operation;

// The smallest valid close request: with no open loops to settle and an abandoned outcome, no
// merge is needed.
constexpr std::string_view kAbandon =
    R"({"version": 1, "outcome": "abandoned", "summary": "Dropped the idea", "open_loops": []})";

// Holds the project folder and one helper for each command that several tests share. The helpers
// return the outcome, the output and the error without asserting, so a test can use them for
// refusals too.
class BranchHandlersTest : public ::testing::Test {
 protected:
  // The project has one ready work item, W-1, which the delta and context tests select. The close
  // request lies in the same folder, but it is only read when a test closes a branch.
  void SetUp() override {
    folder_.make_project("work_items:\n  W-1: {title: One, status: ready, acceptance: [It works]}\n");
    folder_.write("close.json", kAbandon);
  }

  // Read again on each call, because a number kept from before a create, switch or close would be
  // out of date.
  std::string rev() const { return std::to_string(folder_.revision()); }
  std::string input() const { return (folder_.root() / "close.json").string(); }

  // Goes through the parser. The argument list holds views, and the one from rev() points into a
  // temporary string that lives until the full expression ends, so the list must not be stored in
  // a variable first.
  testing::HandlerRun create(const std::string& name, bool json = false) {
    return testing::run_shared_handler<Operation::BranchCreate, run_branch_create>(
        folder_.project(), json,
        {"branch", "create", name, "--actor", "a", "--reason", "r", "--expected-revision", rev()});
  }
  // Builds the record directly, so the parser plays no part and the expected revision is passed as
  // a number.
  testing::HandlerRun switch_to(const std::string& reference, bool json = false) {
    return testing::run_record<Operation::BranchSwitch>(
        folder_.project(), json, run_branch_switch,
        BranchSwitchArgs{
            .reference = reference, .actor = "a", .reason = "r", .expected_revision = folder_.revision()});
  }
  // The request file is the same for each call; only the branch, the target and the output form
  // vary.
  testing::HandlerRun close(const std::string& reference, const std::string& into, bool json = false) {
    return testing::run_record<Operation::BranchClose>(
        folder_.project(), json, run_branch_close,
        BranchCloseArgs{.reference = reference,
                        .input = input(),
                        .into = into,
                        .actor = "a",
                        .reason = "r",
                        .expected_revision = folder_.revision()});
  }

  // An empty reference asks for the current branch, the same as leaving out the selector on the
  // command line.
  testing::HandlerRun show(std::optional<std::string> reference, bool close_plan = false, bool json = false) {
    return testing::run_record<Operation::BranchShow>(folder_.project(), json, run_branch_show,
                                                      BranchShowArgs{std::move(reference), close_plan});
  }

  // The vector is taken by value, so prefixing the command words does not alter the caller's
  // options.
  testing::HandlerRun list(std::vector<std::string_view> options, bool json = false) {
    options.insert(options.begin(), {"branch", "list"});
    return testing::run_shared_handler<Operation::BranchList, run_branch_list>(folder_.project(), json,
                                                                               options);
  }

  testing::ProjectFolder folder_;
};

// Follows the star from main to a work branch, then checks that bad pages are refused with one
// common message.
TEST_F(BranchHandlersTest, ListMarksTheSelectedBranchAndRefusesBadPages) {
  const auto empty = list({});
  ASSERT_TRUE(empty.outcome) << empty.outcome.error().display();
  // No work branch exists yet, so main has the star and is not counted in the total.
  EXPECT_EQ(empty.out,
            "* main (baseline)\nRevision: " + rev() + "\nWork branches: 0 of 0 (offset 0, more: false)\n");

  const std::string id = create("feature", true).json()["branch"]["id"].get<std::string>();
  ASSERT_TRUE(switch_to("feature").outcome);
  // Create and switch each add one revision, so the fork lies two below the current one. With a
  // fork at 5, create gives 6 and switch gives 7, and 7 - 2 is 5.
  const std::string fork = std::to_string(folder_.revision() - 2);
  EXPECT_EQ(list({}).out, "  main (baseline)\nRevision: " + rev() + "\n* feature (" + id +
                              ") [active] fork=" + fork +
                              " git=unbound\nWork branches: 1 of 1 (offset 0, more: false)\n");
  // 1000 is the largest limit accepted, and 1001 is among the refused ones below.
  const Json page = list({"--limit", "1000"}, true).json();
  EXPECT_EQ(page["main"], (Json{{"name", "main"}, {"branch_id", nullptr}, {"selected", false}}));
  EXPECT_EQ(page["current_branch_id"], id);
  EXPECT_EQ(page["total"], 1);

  // These all pass the parser and are refused by the handler. Limits 0 and 1001 lie just outside
  // 1..1000, closed is not a status the list knows, and 9223372036854775808 is 2^63, one above the
  // largest signed 64-bit number.
  const std::vector<std::vector<std::string_view>> refused = {
      {"--limit", "0"}, {"--limit", "1001"}, {"--status", "closed"}, {"--offset", "9223372036854775808"}};
  for (const auto& options : refused) {
    // The last option is the offending value, so a failure names its case.
    SCOPED_TRACE(options.back());
    EXPECT_EQ(list(options).error(),
              "invalid input: branch list needs a valid status, offset and limit of 1..1000");
  }
}

// Takes one branch through its life and checks the revision and the status after each step.
TEST_F(BranchHandlersTest, CreateThenSwitchThenCloseAbandoned) {
  const uint64_t start = folder_.revision();
  const Json created = create("feature", true).json();
  const std::string id = created["branch"]["id"].get<std::string>();
  EXPECT_EQ(created["branch"]["name"], "feature");
  EXPECT_EQ(created["branch"]["status"], "active");
  // Null because creation does not select the new branch; main is still current.
  EXPECT_EQ(created["current_branch_id"], nullptr);
  EXPECT_EQ(created["git_binding"], nullptr);
  // Creating a branch is exactly one revision, even though it stores both the branch and its
  // event.
  EXPECT_EQ(created["project_revision"], start + 1);
  EXPECT_EQ(created["git_write_performed"], false);

  const auto switched = switch_to("feature");
  ASSERT_TRUE(switched.outcome) << switched.outcome.error().display();
  EXPECT_EQ(switched.out,
            "Selected work branch: feature\nRevision: " + rev() +
                "\nRetained on previous branch: 0 active sessions, 0 live claims.\n"
                "Existing records retain their branch; Git checkout and sources are unchanged.\n");

  // The branch is closed while it is the selected one, which is allowed.
  const Json closed = close("feature", "main", true).json();
  EXPECT_EQ(closed["branch"]["id"], id);
  // The final status comes from the outcome in the request file, so an abandoned request leaves an
  // abandoned branch.
  EXPECT_EQ(closed["branch"]["status"], "abandoned");
  EXPECT_EQ(closed["receipt"]["outcome"], "abandoned");
  EXPECT_EQ(closed["receipt"]["summary"], "Dropped the idea");
  EXPECT_EQ(closed["project_revision"], folder_.revision());
  EXPECT_EQ(closed["ok"], true);

  // A closed branch cannot close again; its name stays taken.
  EXPECT_FALSE(close("feature", "main").outcome);
  EXPECT_FALSE(create("feature").outcome);
}

// The branch ID differs from run to run, so only the text before and after it is compared.
TEST_F(BranchHandlersTest, CreatePrintsTheBranchAndKeepsTheSelection) {
  const auto run = create("feature");
  ASSERT_TRUE(run.outcome) << run.outcome.error().display();
  EXPECT_TRUE(run.out.starts_with("Created work branch: feature ("));
  // Only the creation lies between the fork and now, so the fork is one below the current
  // revision.
  EXPECT_TRUE(run.out.ends_with("\nParent: main\nFork revision: " + std::to_string(folder_.revision() - 1) +
                                "\nGit ref: unbound\nRevision: " + rev() +
                                "\nCreation leaves the current work branch selected.\n"))
      << run.out;
}

// Main can be neither created nor closed, and a branch cannot be its own target. The revision is
// taken after the setup, so the final comparison covers just the three refusals.
TEST_F(BranchHandlersTest, TheBaselineAndSelfClosureAreRefusedWithoutWriting) {
  ASSERT_TRUE(create("feature").outcome);
  const uint64_t before = folder_.revision();
  EXPECT_EQ(create("main").error(),
            "invalid input: work branch name must contain 1..128 bytes without outer whitespace or control "
            "characters; main is the existing baseline");
  EXPECT_EQ(close("main", "main").error(), "invalid input: main is the persistent baseline and cannot close");
  EXPECT_EQ(close("feature", "feature").error(), "invalid input: branch cannot close into itself");
  EXPECT_EQ(folder_.revision(), before);
}

// Calls the input reader directly, so the message of each stage is seen without the handler behind
// it. Each file is made to fail at one stage.
TEST_F(BranchHandlersTest, CloseInputsRefusedBeforeTheRuntime) {
  ASSERT_TRUE(create("feature").outcome);
  // Writing a file below it makes `dir` a directory, which exists but is not a regular file.
  folder_.write("dir/keep", "");
  // One byte over the cap. Spaces alone are not valid JSON either, so the expected size message
  // shows that the size is checked before parsing.
  folder_.write("big.json", std::string(kMaxCloseInputBytes + 1, ' '));
  // The comma before the closing brace makes this invalid JSON, so it fails in the parser and not
  // at the schema.
  folder_.write("comma.json", R"({"version": 1,})");
  // Well-formed JSON with all its required members, but with an outcome the schema does not know.
  folder_.write("wrong.json", R"({"version": 1, "outcome": "kept", "summary": "s", "open_loops": []})");
  // The correct summary is present beside the misspelled one, so nothing is missing and the extra
  // member alone causes the refusal.
  folder_.write("extra.json",
                R"({"version": 1, "outcome": "abandoned", "sumary": "s", "summary": "s", "open_loops": []})");
  // This file and the next two put the extra member deeper, in the merge, in a loop and in a
  // resolution, to show that nested objects are read as strictly as the top level.
  folder_.write("extra_merge.json", R"({"version": 1, "outcome": "merged", "summary": "s", "open_loops": [],
      "merge": {"kind": "source", "locator": "r.md", "sha256": "x", "size": 1}})");
  folder_.write("extra_loop.json", R"({"version": 1, "outcome": "abandoned", "summary": "s", "open_loops": [
      {"checkpoint_id": "01ARZ3NDEKTSV4RRFFQ69G5FAV", "index": 0, "text": "t", "note": "n",
       "resolution": {"outcome": "resolved", "reason": "r", "references": ["x"]}}]})");
  folder_.write("extra_resolution.json",
                R"({"version": 1, "outcome": "abandoned", "summary": "s", "open_loops": [
      {"checkpoint_id": "01ARZ3NDEKTSV4RRFFQ69G5FAV", "index": 0, "text": "t",
       "resolution": {"outcome": "resolved", "reason": "r", "references": ["x"], "work_item_key": "W"}}]})");
  // The array form needs a place for each of the five members. This one leaves out the merge, so
  // it has four and does not match.
  folder_.write("four.json", R"([1, "abandoned", "s", []])");
  std::filesystem::create_symlink(folder_.root() / "close.json", folder_.root() / "link.json");
  // Pairs a file name with the full text the error must display.
  struct Case {
    std::string_view file;
    std::string_view error;
  };
  const Case cases[] = {
      {"dir", "invalid input: branch close input must be a JSON file"},
      {"big.json", "invalid input: branch close input exceeds 1 MiB"},
      {"comma.json", "invalid input: invalid branch close input JSON"},
      {"wrong.json", "invalid input: branch close input does not match its schema"},
      {"extra.json", "invalid input: branch close input does not match its schema"},
      {"extra_merge.json", "invalid input: branch close input does not match its schema"},
      {"extra_loop.json", "invalid input: branch close input does not match its schema"},
      {"extra_resolution.json", "invalid input: branch close input does not match its schema"},
      {"four.json", "invalid input: branch close input does not match its schema"},
      // The link leads to a valid input, and is refused all the same.
      {"link.json", "invalid input: branch close input must be a JSON file"},
  };
  const uint64_t before = folder_.revision();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto input = read_close_input(folder_.root() / c.file, folder_.root() / ".kiv" / "state.db");
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error().display(), c.error);
  }
  // Exactly at the cap: read and parsed.
  std::string padded(kAbandon);
  // White space after a JSON value is allowed, so padding brings a valid request to exactly
  // 1048576 bytes without changing its meaning.
  padded.resize(kMaxCloseInputBytes, ' ');
  folder_.write("full.json", padded);
  EXPECT_TRUE(read_close_input(folder_.root() / "full.json", folder_.root() / ".kiv" / "state.db"));
  // The array form holds all five members, merge included.
  folder_.write("five.json", R"([1, "abandoned", "s", null, []])");
  // Null fills the place of the merge, fourth in the array, which is what the refused four-element
  // form lacks.
  auto five = read_close_input(folder_.root() / "five.json", folder_.root() / ".kiv" / "state.db");
  ASSERT_TRUE(five) << five.error().display();
  EXPECT_EQ(five->summary, "s");
  // None of the reads, refused or accepted, may move the project's revision.
  EXPECT_EQ(folder_.revision(), before);
}

// Shows main and a work branch in turn, by name, by ID and by omission, and then the same branch
// after its closure.
TEST_F(BranchHandlersTest, ShowTheBaselineOrAWorkBranchWithItsReceipts) {
  const std::string baseline =
      "Work branch: main (existing baseline, null branch ID)\n"
      "Historical sessions, events, claims and evidence remain unchanged.\nRevision: ";
  // Nothing is selected yet, so an omitted reference means main.
  EXPECT_EQ(show(std::nullopt).out, baseline + rev() + "\n");

  const std::string id = create("feature", true).json()["branch"]["id"].get<std::string>();
  ASSERT_TRUE(switch_to("feature").outcome);
  // main is the same whatever is selected; only `selected` tells.
  EXPECT_EQ(show("main").out, baseline + rev() + "\n");
  const Json main = show("main", false, true).json();
  EXPECT_EQ(main["selected"], false);
  EXPECT_EQ(main["branch_id"], nullptr);
  EXPECT_EQ(main["record"], nullptr);
  EXPECT_EQ(main["current_branch_id"], id);

  // The same call as at the start now gives the work branch, because the switch made it current.
  const auto current = show(std::nullopt);
  ASSERT_TRUE(current.outcome) << current.outcome.error().display();
  // Two writes lie after the fork, the create and the switch, so it is two below the current
  // revision.
  const std::string fork = std::to_string(folder_.revision() - 2);
  EXPECT_TRUE(current.out.starts_with(
      "Work branch: feature (" + id + ")\nStatus: active\nParent: main\nFork revision: " + fork +
      "\nGit ref: unbound\nRecorded Git commit: not verified\nCreation receipt: "))
      << current.out;
  // Looked up by ID this time, and the name in the answer confirms that it is the same branch.
  const Json active = show(id, false, true).json();
  EXPECT_EQ(active["selected"], true);
  EXPECT_EQ(active["name"], "feature");
  EXPECT_EQ(active["record"]["git_binding"], nullptr);
  EXPECT_TRUE(active["record"]["creation_event_id"].is_string());
  // An open branch must not have the key at all; a null closure would fail this check.
  EXPECT_FALSE(active["record"].contains("closure"));

  ASSERT_TRUE(close("feature", "main").outcome);
  const Json closed = show(id, false, true).json();
  // Closing the selected branch also ends its selection, so it is no longer the current one.
  EXPECT_EQ(closed["selected"], false);
  EXPECT_EQ(closed["record"]["branch"]["status"], "abandoned");
  EXPECT_EQ(closed["record"]["closure"]["project_revision"], folder_.revision());
  EXPECT_EQ(closed["record"]["closure"]["receipt"]["summary"], "Dropped the idea");
  EXPECT_EQ(show("nothing").error(), "not found: work branch nothing");
}

// Covers the refusal for main, the short text form and the order of members in the JSON form.
TEST_F(BranchHandlersTest, ClosePlanOfAWorkBranchInItsDeclaredOrder) {
  // Nothing is selected, so the empty reference also resolves to main and must give the same
  // refusal as naming it.
  for (const std::optional<std::string>& reference :
       {std::optional<std::string>(), std::optional<std::string>("main")}) {
    EXPECT_EQ(show(reference, true).error(), "invalid input: main cannot close; select a work branch");
  }
  ASSERT_TRUE(create("feature").outcome);
  EXPECT_EQ(show("feature", true).out, "Close plan: feature\nRevision: " + rev() +
                                           "\nBlockers: none\nOpen loops needing disposition: 0\n"
                                           "Use --json to inspect exact checkpoint/index/text references.\n");
  const auto plan = show("feature", true, true);
  ASSERT_TRUE(plan.outcome) << plan.outcome.error().display();
  EXPECT_TRUE(plan.out.starts_with("{\n  \"project_id\": ")) << plan.out;
  // Comparing the positions of two members proves their order without fixing the text between
  // them, which holds IDs and revisions that vary.
  EXPECT_LT(plan.out.find("\"branch\": {\n    \"id\""), plan.out.find("\"sessions\": []"));
  EXPECT_LT(plan.out.find("\"blockers\": []"), plan.out.find("\"history_scope\": "));
  // The last member is a string, followed by the closing brace and the single line end the
  // renderer adds.
  EXPECT_TRUE(plan.out.ends_with("\"\n}\n")) << plan.out;
  EXPECT_EQ(plan.json()["branch"]["name"], "feature");
}

// Runs the same request on good and then on broken sources. The error must come in addition to the
// document, not in place of it.
TEST_F(BranchHandlersTest, DeltaPrintsWholeThenFailsWhenTheRefreshHadIssues) {
  ASSERT_TRUE(create("feature").outcome);
  const BranchDeltaArgs args{.reference = "feature", .work = "W-1"};
  const auto fresh =
      testing::run_record<Operation::BranchDelta>(folder_.project(), false, run_branch_delta, args);
  ASSERT_TRUE(fresh.outcome) << fresh.outcome.error().display();
  EXPECT_TRUE(fresh.out.starts_with("{\n  \"branch_context\": {\n    \"branch_id\": \"")) << fresh.out;
  EXPECT_NE(fresh.out.find("\n  \"source_refresh_ok\": true,\n  \"source_issues\": [],\n  \"delta\": {\n"),
            std::string::npos)
      << fresh.out;
  // The JSON flag must make no difference, so the output is compared byte for byte with the run
  // without it.
  EXPECT_EQ(testing::run_record<Operation::BranchDelta>(folder_.project(), true, run_branch_delta, args).out,
            fresh.out);

  // The ledger is broken only after the first runs, so the refresh is the one thing that changes
  // between them.
  folder_.write("work.yaml", testing::kBrokenLedger);
  const auto stale =
      testing::run_record<Operation::BranchDelta>(folder_.project(), false, run_branch_delta, args);
  EXPECT_EQ(stale.error(), "source is stale: branch delta contains source refresh issues");
  EXPECT_TRUE(stale.out.starts_with("{\n  \"branch_context\": {")) << stale.out;
  EXPECT_NE(stale.out.find("\n  \"source_refresh_ok\": false,\n"), std::string::npos) << stale.out;
  // The document must be complete to its last brace even though the command fails.
  EXPECT_TRUE(stale.out.ends_with("\n}\n")) << stale.out;
}

// Runs the same context as JSON and as text and checks that both come from one compiled result.
TEST_F(BranchHandlersTest, ContextOfAWorkBranchThroughTheSharedOutputStep) {
  ASSERT_TRUE(create("feature").outcome);
  BranchContextCommandArgs args{.reference = "feature"};
  args.context.work = "W-1";
  const auto json =
      testing::run_record<Operation::BranchContext>(folder_.project(), true, run_branch_context, args);
  const auto value = core::json::parse(json.out);
  ASSERT_TRUE(value) << json.out << (json.outcome ? "" : json.outcome.error().display());
  // The test does not fix whether the context is complete; it requires only that the printed ok
  // agrees with the outcome of the command.
  EXPECT_EQ((*value)["ok"], json.outcome.has_value());
  EXPECT_EQ((*value)["project_revision"], folder_.revision());
  EXPECT_EQ((*value)["freshness_basis"], "source_refresh");
  // The rendered text is printed as compiled, without a line end of its own.
  const auto text =
      testing::run_record<Operation::BranchContext>(folder_.project(), false, run_branch_context, args);
  ASSERT_TRUE((*value)["work_context"].is_object()) << json.out;
  // Compared without an added line end, so a renderer that appended one would fail here.
  EXPECT_EQ(text.out, (*value)["work_context"]["rendered_context"].get<std::string>());
}

}  // namespace
// clang-format off
}  // namespace kiv::cli::branch
// clang-format on
