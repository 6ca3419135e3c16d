/*
 * Tests the show and graph commands by running their handlers on project folders and checking the
 * outcome, the printed text and the JSON. The two run helpers put the command words in front of
 * the arguments and use one shared runner. All tests but the first start from make_work_project,
 * whose ledger and decisions determine the expected lists and counts, so a change to one item
 * there can break several tests. The failure tests also check what was printed before the error,
 * because show prints a stale read and graph does not.
 */
#include "kiv/work/work_reads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"
#include "kiv/testing/handler_run.hpp"
#include "kiv/testing/project_folder.hpp"

namespace kiv::cli::inline work {
namespace {
namespace work_read_tests {

using testing::ProjectFolder;

using ReadRun = testing::HandlerRun;

ReadRun show(const std::string& project, bool json, std::vector<std::string_view> args) {
  // The list is taken by value, so adding the command words leaves the caller's list alone. The
  // views in it must stay valid until the run has finished.
  args.insert(args.begin(), {"work", "show"});
  return testing::run_shared_handler<runtime::operations::Operation::WorkShow, run_work_show>(project, json,
                                                                                              args);
}

ReadRun graph(const std::string& project, bool json, std::vector<std::string_view> args) {
  args.insert(args.begin(), {"work", "graph"});
  return testing::run_shared_handler<runtime::operations::Operation::WorkGraph, run_work_graph>(project, json,
                                                                                                args);
}

core::Json parsed(const std::string& text) {
  auto value = core::json::parse(text);
  // EXPECT is used because gtest's ASSERT macros return without a value and so cannot be used in a
  // function that returns one.
  EXPECT_TRUE(value) << text;
  return value ? *value : core::Json();
}

std::vector<std::string> keys_of(const core::Json& object) {
  std::vector<std::string> keys;
  // The keys keep the object's own iteration order. The tests compare them with alphabetical
  // lists, in which an underscore sorts before a letter, so source_warnings comes before sources.
  for (const auto& [key, _] : object.items()) keys.push_back(key);
  return keys;
}

// W-1 depends on W-2 (which needs the completed W-3 and the absent W-9) and
// on W-4, which forms a cycle with W-5; it names one report. ADR-1 binds
// W-1, ADR-2 another item.
constexpr std::string_view kLedger =
    "work_items:\n"
    "  - {id: W-1, title: One, status: in_progress, next_action: go, acceptance: [Works, Is fast],"
    " depends_on: [W-2, W-4], evidence: [reports/run.txt]}\n"
    "  - {id: W-2, title: Two, status: ready, depends_on: [W-3, W-9]}\n"
    "  - {id: W-3, title: Three, status: completed}\n"
    "  - {id: W-4, title: Four, status: ready, depends_on: [W-5]}\n"
    "  - {id: W-5, title: Five, status: ready, depends_on: [W-4]}\n"
    "  - {id: W-6, title: Six, status: ready, summary: Sixth item, blocker: vendor}\n";

// The two paths must match the files that make_work_project writes: work.yaml for the ledger and
// the adr directory for the decisions.
constexpr std::string_view kSources =
    "\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\n"
    "adapter = \"yaml-ledger-v1\"\n"
    "\n[[sources]]\ndomain = \"decisions\"\nrole = \"supporting\"\npath = \"adr\"\n"
    "adapter = \"markdown-directory-v1\"\n";

void make_work_project(ProjectFolder& folder) {
  // The sources and the manifest are written before the store is created and refreshed, so the
  // refresh finds them all. A test that rewrites work.yaml later does not refresh again itself and
  // leaves that to the command.
  folder.write("work.yaml", kLedger);
  folder.write("adr/0001-a.md",
               "---\nid: ADR-1\nstatus: accepted\naffected_keys: [W-1]\n---\n# Use A\nWe use A.\n");
  folder.write("adr/0002-b.md",
               "---\nid: ADR-2\nstatus: accepted\naffected_keys: [W-6]\n---\n# Use B\nWe use B.\n");
  folder.write_manifest(kSources);
  folder.create_store();
  folder.refresh();
}

TEST(WorkShow, TheSourceShaIsCheckedBeforeTheProjectIsOpened) {
  ProjectFolder folder;  // no `.kiv`: an accepted SHA goes on to the open and fails there
  // The check is the status command's; one SHA either way shows show runs it first.
  struct Case {
    std::string sha;
    bool accepted;
  };
  // The first SHA has 64 characters, the length of a SHA-256, and shows that capitals are
  // accepted; the second has 39, one short of the 40 of a SHA-1.
  const Case cases[] = {{std::string(64, 'F'), true}, {std::string(39, 'a'), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sha);
    ReadRun run = show(folder.project(), true, {"W-1", "--source-sha", c.sha});
    // Both cases fail, so the error is what tells them apart: SourceUnavailable means that the
    // check let the SHA through and the open failed.
    ASSERT_FALSE(run.outcome);
    EXPECT_EQ(run.out, "");
    if (c.accepted) {
      EXPECT_EQ(run.outcome.error().kind, core::ErrorKind::SourceUnavailable);
      continue;
    }
    EXPECT_EQ(run.outcome.error().display(), "invalid input: --source-sha requires a full source SHA");
  }
}

TEST(WorkShow, JsonHoldsTheEntryDependenciesDecisionsAndEvidenceWithTheReadMetadata) {
  ProjectFolder folder;
  make_work_project(folder);
  const std::string sha(40, 'c');
  ReadRun run = show(folder.project(), true, {"W-1", "--source-sha", sha});
  ASSERT_TRUE(run.outcome) << run.outcome.error().display() << "\n" << run.out;
  const core::Json out = parsed(run.out);
  // The whole key list is compared, so a key added to the output fails this test just as a lost
  // one does.
  EXPECT_EQ(keys_of(out),
            (std::vector<std::string>{"acceptance", "decisions", "dependency_cycles", "evidence",
                                      "evidence_currency_basis", "evidence_groups", "freshness_basis",
                                      "missing_dependencies", "ok", "progress", "project_revision",
                                      "read_only", "required_dependencies", "snapshot", "source_issues",
                                      "source_ref", "source_refresh_performed", "source_warnings", "work"}));
  EXPECT_EQ(out["work"]["external_key"], "W-1");
  EXPECT_EQ(out["work"]["ready"], false);
  EXPECT_TRUE(out["work"].contains("active_claims"));
  EXPECT_EQ(out["acceptance"], (core::Json{"Works", "Is fast"}));
  EXPECT_EQ(out["source_ref"], out["work"]["source_ref"]);
  EXPECT_TRUE(out["progress"].is_object());

  std::vector<std::string> dependencies;
  for (const core::Json& row : out["required_dependencies"]) dependencies.push_back(row["external_key"]);
  // The list covers indirect dependencies too: W-2 and W-4 are named by W-1 itself, W-3 comes in
  // through W-2 and W-5 through W-4. W-9 is not in the ledger, so it is reported as missing
  // instead.
  EXPECT_EQ(dependencies, (std::vector<std::string>{"W-2", "W-3", "W-4", "W-5"}));
  // Index 1 is W-3: a completed dependency stays in the list.
  EXPECT_EQ(out["required_dependencies"][1]["status"], "completed");
  EXPECT_EQ(out["missing_dependencies"], (core::Json{"W-9"}));
  // W-4 and W-5 depend on each other. W-1 leads into the cycle but is not part of it, so it is not
  // named.
  EXPECT_EQ(out["dependency_cycles"], (core::Json{"W-4", "W-5"}));

  // ADR-2 affects W-6 and must not show up here.
  ASSERT_EQ(out["decisions"].size(), 1u);
  EXPECT_EQ(out["decisions"][0]["external_key"], "ADR-1");
  EXPECT_EQ(out["decisions"][0]["relevance"], "applicable");

  ASSERT_EQ(out["evidence"].size(), 1u);
  const core::Json& evidence = out["evidence"][0];
  // The key joins the item's key, the word evidence and the path as the ledger has it. The ledger
  // gives nothing but that path, so the record has no source SHA and its currency stays unknown
  // even though the command was given a SHA.
  EXPECT_EQ(evidence["external_key"], "W-1/evidence/reports/run.txt");
  EXPECT_TRUE(evidence["source_sha"].is_null());
  EXPECT_EQ(evidence["currency"], "unknown");
  ASSERT_EQ(out["evidence_groups"].size(), 1u);
  EXPECT_EQ(out["evidence_groups"][0]["locator"], "reports/run.txt");
  EXPECT_EQ(out["evidence_currency_basis"],
            (core::Json{{"branch_id", nullptr}, {"requested_source_sha", sha}}));
  EXPECT_EQ(out["project_revision"], folder.revision());
}

TEST(WorkShow, TextNamesTheItemItsStateReasonsAcceptanceAndEvidence) {
  ProjectFolder folder;
  make_work_project(folder);
  ReadRun json = show(folder.project(), true, {"W-1"});
  ASSERT_TRUE(json.outcome) << json.outcome.error().display();
  // The JSON run supplies the revision and source reference that the text must repeat, so the test
  // need not fix their values.
  const core::Json detail = parsed(json.out);
  ReadRun run = show(folder.project(), false, {"W-1"});
  ASSERT_TRUE(run.outcome) << run.outcome.error().display();
  // W-1 has neither summary nor blocker in the ledger, so its title stands in for the first and
  // the word none for the second.
  const std::string head = "W-1 — One\nStatus: in_progress; ready: false; revision: " +
                           core::json::compact(detail["work"]["revision"]) + " (project " +
                           std::to_string(folder.revision()) +
                           ")\nSummary: One\nBlocker: none\n  Source next: go\n";
  EXPECT_TRUE(run.out.starts_with(head)) << run.out;
  // The item's own status is listed among the reasons in the same form as a missing dependency,
  // with its own key in the brackets.
  EXPECT_NE(run.out.find("\nstatus_not_selectable [W-1]: source status is in_progress\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\nmissing_dependency [W-9]: "), std::string::npos) << run.out;
  // The 4 counts W-2, W-3, W-4 and W-5; the absent W-9 is not included.
  EXPECT_NE(
      run.out.find("\nAcceptance:\n- Works\n- Is fast\nDependencies: 4; decisions: 1; evidence: 1\nSource: " +
                   detail["source_ref"]["locator"].get<std::string>() + " r" +
                   core::json::compact(detail["source_ref"]["source_revision"]) + " (Fresh)\n"),
      std::string::npos)
      << run.out;
  // The evidence groups close the text, so the last record can be checked at the very end. Its
  // four missing bindings are details that the bare path in the ledger does not give.
  EXPECT_TRUE(
      run.out.ends_with("\nEvidence: reports/run.txt\n  W-1/evidence/reports/run.txt: unknown / unknown; "
                        "source SHA: unknown; missing bindings: "
                        "[\"sha256\",\"source_sha\",\"command\",\"verified_at\"]\n"))
      << run.out;

  // The key as written heads the text; the summary stands in for the title, the blocker is shown.
  ReadRun other = show(folder.project(), false, {"W-6"});
  ASSERT_TRUE(other.outcome) << other.outcome.error().display();
  EXPECT_NE(other.out.find("\nSummary: Sixth item\nBlocker: vendor\n"), std::string::npos) << other.out;
  // W-6 has no acceptance list, so the heading is followed at once by the counts. The one decision
  // is ADR-2.
  EXPECT_NE(other.out.find("\nAcceptance:\nDependencies: 0; decisions: 1; evidence: 0\n"), std::string::npos)
      << other.out;
}

TEST(WorkShow, TheEvidenceBasisNamesTheCurrentBranchTheMainLineOrTheChosenOne) {
  ProjectFolder folder;
  make_work_project(folder);
  const std::string feature = folder.switch_to_new_branch("feature");
  struct Case {
    std::vector<std::string_view> args;
    core::Json branch_id;
  };
  // The checkout is on feature throughout. Without an option the basis follows it, the main line
  // is given as null, and a named branch wins over the checkout, as the second case shows.
  const Case cases[] = {
      {{"W-1"}, feature},
      {{"W-1", "--branch", "main", "--cached"}, nullptr},
      {{"W-1", "--branch", "feature"}, feature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ReadRun run = show(folder.project(), true, c.args);
    ASSERT_TRUE(run.outcome) << run.outcome.error().display();
    EXPECT_EQ(parsed(run.out)["evidence_currency_basis"]["branch_id"], c.branch_id);
  }
}

TEST(WorkShow, FailuresBeforePrintingAndTheStaleRefreshAfterIt) {
  ProjectFolder folder;
  make_work_project(folder);
  // An unknown item and an unknown branch both fail in the handler call, which returns before
  // run_work_show prints anything.
  for (std::vector<std::string_view> args :
       {std::vector<std::string_view>{"NOPE"}, std::vector<std::string_view>{"W-1", "--branch", "nope"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ReadRun run = show(folder.project(), true, args);
    ASSERT_FALSE(run.outcome);
    EXPECT_EQ(run.outcome.error().kind, core::ErrorKind::NotFound);
    EXPECT_EQ(run.out, "");
  }

  // The store was filled from the good ledger, so W-1 can still be shown after the file breaks.
  // The error follows the output because run_work_show requires the refresh as its last step, with
  // or without the cached option.
  folder.write("work.yaml", testing::kBrokenLedger);
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached);
    std::vector<std::string_view> args = {"W-1"};
    if (cached) args.push_back("--cached");
    ReadRun run = show(folder.project(), false, args);
    ASSERT_FALSE(run.outcome);
    EXPECT_EQ(run.outcome.error().kind, core::ErrorKind::SourceStale);
    EXPECT_TRUE(run.out.starts_with("W-1 — One\n")) << run.out;
  }
}

TEST(WorkGraph, PrintsJsonWithoutBeingAskedWithTheReadMetadataOverTheGraph) {
  ProjectFolder folder;
  make_work_project(folder);
  // JSON is not asked for here, yet the output must be JSON, since run_work_graph passes true to
  // the printing call whatever the global flag says.
  ReadRun run = graph(folder.project(), false, {"--root", "W-2"});
  ASSERT_TRUE(run.outcome) << run.outcome.error().display();
  EXPECT_TRUE(run.out.ends_with("}\n"));
  const core::Json out = parsed(run.out);
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"affected",
                                                    "branch",
                                                    "complete",
                                                    "cycle",
                                                    "edges",
                                                    "evaluated_at",
                                                    "execution_admitted",
                                                    "freshness_basis",
                                                    "graph_fingerprint",
                                                    "graph_valid",
                                                    "missing_required",
                                                    "next_action",
                                                    "nodes",
                                                    "ok",
                                                    "project_revision",
                                                    "read_only",
                                                    "roots",
                                                    "snapshot",
                                                    "source_issues",
                                                    "source_refresh_performed",
                                                    "source_warnings",
                                                    "sources"}));
  // The named root replaces any default choice: W-2 is the one root, although W-1 depends on it.
  EXPECT_EQ(out["roots"], (core::Json{"W-2"}));
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["read_only"], false);
  EXPECT_EQ(out["project_revision"], folder.revision());
}

TEST(WorkGraph, BadBoundsAndAStaleRefreshFailBeforeAnythingIsPrinted) {
  ProjectFolder folder;
  make_work_project(folder);
  std::vector<std::string> roots_args;
  // The loop runs from 0 to 100 inclusive and so adds 101 roots, one above the limit. They all
  // name W-1, which shows that repeated roots are counted before any merging.
  for (int i = 0; i <= 100; ++i) {
    roots_args.push_back("--root");
    roots_args.push_back("W-1");
  }
  // The views are made once the strings are complete, because a growing vector moves its strings
  // and would leave earlier views dangling.
  std::vector<std::string_view> too_many_roots(roots_args.begin(), roots_args.end());
  // Limits of 0 and 1001 lie just outside the range of 1 to 1000 on either side.
  for (std::vector<std::string_view> args :
       {std::vector<std::string_view>{"--limit", "0"}, std::vector<std::string_view>{"--limit", "1001"},
        too_many_roots}) {
    ReadRun run = graph(folder.project(), true, args);
    ASSERT_FALSE(run.outcome);
    EXPECT_EQ(run.outcome.error().display(),
              "invalid input: graph limit must be 1..1000 and roots at most 100");
    EXPECT_EQ(run.out, "");
  }

  folder.write("work.yaml", testing::kBrokenLedger);
  ReadRun stale = graph(folder.project(), true, {});
  ASSERT_FALSE(stale.outcome);
  EXPECT_EQ(stale.outcome.error().kind, core::ErrorKind::SourceStale);
  // Nothing is printed, unlike with show, because run_work_graph requires the refresh before it
  // prints.
  EXPECT_EQ(stale.out, "");
}

}  // namespace work_read_tests
}  // namespace
// clang-format off
}  // namespace kiv::cli::work
// clang-format on
