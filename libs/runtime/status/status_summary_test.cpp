/*
 * Checks the summary view end to end: a small YAML ledger is written and refreshed into a store,
 * the inputs are gathered, and the resulting JSON is compared member by member. Most tests set the
 * fixture's `diagnosis` by hand before asking for the view, so what is executable, which gaps
 * exist and what the organization advises are inputs of the test rather than findings. Setting it
 * after the view is built has no effect on that view. One test instead goes through `read_status`
 * and compares the full, queue, action and summary views over shared and separate reads.
 */
#include "runtime/status/status_summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/time.hpp"
#include "runtime/organization/diagnosis.hpp"
#include "runtime/status/action_report.hpp"
#include "runtime/status/status_views.hpp"
#include "runtime/testing/status_project.hpp"

namespace kiv::runtime::status {
namespace {

// A goal with one supporting item, a milestone with one item, and items of several states.
constexpr std::string_view kLedger =
    "goals:\n  - {id: G-1, title: Ship, status: active}\n  - {id: G-2, title: Later, status: active}\n"
    "milestones:\n  - {id: M-1}\n"
    "work_items:\n"
    "  - {id: A, title: Alpha, status: in_progress, priority: b, next_action: continue alpha, goals: [G-1]}\n"
    "  - {id: B, title: Beta, status: ready, next_action: start beta, milestone: M-1}\n"
    "  - {id: C, title: Gamma, status: ready, priority: a, next_action: start gamma}\n"
    "  - {id: D, title: Delta, status: completed}\n";

// Every test starts on a project already refreshed from `kLedger`; a test needing other items
// calls `write_work` again, which replaces that ledger.
class StatusSummaryTest : public testing::StatusProject {
 protected:
  void SetUp() override { write_work(std::string(kLedger)); }

  // The ledger and the manifest must both be on disk before the refresh, because the refresh is
  // what brings their items into the store the views read.
  void write_work(const std::string& ledger) {
    project.write("work.yaml", ledger);
    project.write_manifest(testing::kLedgerSource);
    refresh();
  }

  // Keeps the failure in the result, for tests that expect a refusal; `summarized` is for tests
  // that expect a view.
  core::Result<core::Json> summary(const SummarySelection& selection = {}) {
    return build_status_summary(gather(selection));
  }
  // A failed view is recorded with EXPECT because ASSERT cannot be used in a function that returns
  // a value; the test then goes on with a null value.
  core::Json summarized(const SummarySelection& selection = {}) {
    auto view = summary(selection);
    EXPECT_TRUE(view) << view.error().display();
    return view ? *view : core::Json();
  }
};

// The two long lists sit on either side of the limit. With 101 keys the count is refused although
// every key is unknown too, and with exactly 100 the count passes, so the error is the first
// failed lookup, X0. In {A, X} the known key A passes and X is the one named.
TEST_F(StatusSummaryTest, SelectionRefusals) {
  std::vector<std::string> unknown_100;
  for (int i = 0; i < 100; ++i) unknown_100.push_back("X" + std::to_string(i));
  std::vector<std::string> unknown_101 = unknown_100;
  unknown_101.push_back("X100");
  struct Case {
    SummarySelection selection;
    std::string error;
  };
  const Case cases[] = {
      // The count is checked before any key is looked up.
      {{.work = unknown_101}, "invalid input: summary accepts at most 100 work keys"},
      {{.work = unknown_100}, "not found: work X0"},
      {{.work = {"A", "X"}}, "not found: work X"},
      {{.goal = "G-9"}, "not found: goal G-9"},
      {{.milestone = "M-9"}, "not found: Plan M-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto view = summary(c.selection);
    // Stops the test when a view came back, since `error()` below may only be asked of a failure.
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().display(), c.error);
  }
}

// The report's `executable_work` names C and B while `executable_keys` holds only C, so the test
// tells apart which of the two each member is derived from.
TEST_F(StatusSummaryTest, WholeProjectView) {
  diagnosis.report.executable_work = {"C", "B"};
  diagnosis.executable_keys = {"C"};  // B is ready by its dependencies, but held back
  const core::Json view = summarized();
  // Pins the number of top-level members, so adding or removing one has to be a deliberate change
  // here as well.
  EXPECT_EQ(view.size(), 25u);
  // B and C are both ready and only C is in the key set: 2 ready less 1 executable leaves 1 held.
  EXPECT_EQ(view.at("held_ready_count"), 1);
  EXPECT_EQ(view.at("view"), "summary");
  EXPECT_EQ(view.at("schema_version"), 1);
  EXPECT_EQ(view.at("count_basis"), "source status; acceptance and delivery are not inferred");
  EXPECT_EQ(view.at("scope_combination"), "intersection");
  EXPECT_EQ(view.at("scope"),
            (core::Json{{"goal", nullptr}, {"milestone", nullptr}, {"work", core::Json::array()}}));
  EXPECT_EQ(view.at("project"), "demo");
  EXPECT_EQ(view.at("project_id"), project_id);
  EXPECT_EQ(view.at("total"), 4);
  EXPECT_EQ(view.at("project_work_total"), 4);
  // Completed D is counted like the others, so the counts add up to the total: 1 + 1 + 2 = 4.
  // States without an item have no entry at all.
  EXPECT_EQ(view.at("counts"), (core::Json{{"completed", 1}, {"in_progress", 1}, {"ready", 2}}));
  EXPECT_EQ(view.at("current_total"), 1);
  EXPECT_EQ(view.at("current").at(0).at("key"), "A");
  EXPECT_EQ(view.at("ready_count"), 2);
  // A is current but not executable: the first executable ready entry is suggested.
  EXPECT_EQ(view.at("suggested_work").at("key"), "C");
  EXPECT_EQ(view.at("next_action"), "start gamma");
  // Four items are selected, so there is no single progress record to show; a selection of exactly
  // one item fills this member.
  EXPECT_TRUE(view.at("progress").is_null());
  EXPECT_EQ(view.at("source_freshness").at("fresh"), 1);
  EXPECT_EQ(view.at("source_freshness").at("total"), 1);
  EXPECT_EQ(view.at("omissions").at("outside_scope"), 0);
  EXPECT_EQ(view.at("omissions").at("text_cap_characters"), 240);
  EXPECT_EQ(view.at("organization").at("project_state"), "needs_organization");
  EXPECT_EQ(view.at("pending_operations").at("basis"),
            "registered runtime mutation and checkpoint findings, project-wide");
  const core::Json& entry = view.at("suggested_work");
  EXPECT_EQ(entry.size(), 10u);
  EXPECT_EQ(entry.at("details"), (core::Json{{"cli", {"work", "show", "C"}}, {"mcp", "kiv_work_get"}}));
  EXPECT_EQ(entry.at("raw_status"), "ready");
  EXPECT_EQ(entry.at("title"), "Gamma");
  EXPECT_TRUE(entry.at("progress").at("latest_checkpoint_next_action").is_null());
}

// Covers the filters one by one and combined. B and D have no priority and come first by key, then
// C with "a" and A with "b". Naming A twice yields it once, and the order of the given keys does
// not survive the sort. B exists and G-1 exists, yet B does not support G-1, so the intersection
// is empty without being an error.
TEST_F(StatusSummaryTest, SelectionsIntersectAndOrderByPriorityThenKey) {
  struct Case {
    SummarySelection selection;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {{}, {"B", "D", "C", "A"}},  // no priority first, then "a", "b"
      {{.work = {"A", "C", "A"}}, {"C", "A"}},
      {{.goal = "G-1"}, {"A"}},
      {{.work = {"B"}, .goal = "G-1"}, {}},
      {{.goal = "G-2"}, {}},
      {{.milestone = "M-1"}, {"B"}},
  };
  const auto items = work_items();  // the selection points into the items it was given
  for (const Case& c : cases) {
    auto selected = validate_summary_selection(project.store, project_id, c.selection, items);
    ASSERT_TRUE(selected) << selected.error().display();
    std::vector<std::string> keys;
    for (const auto* item : *selected) keys.push_back(item->record.meta.external_key);
    EXPECT_EQ(keys, c.keys);
  }
}

// G-2 is a known goal that no item supports, so it gives an empty view where the unknown G-9 gives
// a refusal. All four items of the project then count as outside the scope.
TEST_F(StatusSummaryTest, EmptySelectionFallsBack) {
  const core::Json view = summarized({.goal = "G-2"});
  EXPECT_EQ(view.at("total"), 0);
  EXPECT_EQ(view.at("current"), core::Json::array());
  EXPECT_TRUE(view.at("progress").is_null());
  EXPECT_TRUE(view.at("suggested_work").is_null());
  EXPECT_EQ(view.at("next_action"), "No work in this selection; review its source scope.");
  EXPECT_EQ(view.at("omissions").at("outside_scope"), view.at("project_work_total"));
  EXPECT_EQ(view.at("scope").at("goal"), "G-2");
}

// No executable item is set, so nothing is suggested and the diagnosis supplies the next action.
// The doubled space in the input shows that runs of whitespace are collapsed on the way out.
TEST_F(StatusSummaryTest, WithoutSuggestionTheOrganizationSpeaks) {
  diagnosis.report.next_action = "Follow  actions in order.";
  EXPECT_EQ(summarized().at("next_action"), "Follow actions in order.");
}

// With exactly one item selected its progress appears twice, at the top level and within its entry
// in `current`, and both must be the same record.
TEST_F(StatusSummaryTest, OneSelectedItemCarriesItsProgress) {
  const core::Json view = summarized({.work = {"A"}});
  ASSERT_TRUE(view.at("progress").is_object());
  EXPECT_EQ(view.at("progress").at("source_next_action").at("text"), "continue alpha");
  EXPECT_EQ(view.at("progress"), view.at("current").at(0).at("progress"));
}

// Seven items against a cap of five: five are listed, two are reported as omitted, and
// `current_total` still says 7. None has a priority, so they follow key order and the last one
// shown is W-5.
TEST_F(StatusSummaryTest, CurrentListIsBounded) {
  std::string ledger = "work_items:\n";
  for (int i = 1; i <= 7; ++i)
    ledger += "  - {id: W-" + std::to_string(i) + ", title: T, status: in_progress, next_action: go}\n";
  write_work(ledger);
  const core::Json view = summarized();
  EXPECT_EQ(view.at("current").size(), 5u);
  EXPECT_EQ(view.at("current_total"), 7);
  EXPECT_EQ(view.at("omissions").at("current"), 2);
  EXPECT_EQ(view.at("current").at(4).at("key"), "W-5");
}

TEST_F(StatusSummaryTest, TextsAreScreenedAndCapped) {
  // "step " is 5 characters, so 60 repetitions make exactly 300, well over the cap of 240.
  std::string next;
  while (next.size() < 300) next += "step ";
  next.resize(300);
  write_work("work_items:\n  - {id: A, title: Alpha, status: in_progress, next_action: '" + next + "'}\n");
  // Listing A as executable makes it the suggested item, so its next action also becomes that of
  // the whole view.
  diagnosis.report.executable_work = {"A"};
  // The inputs refer to the fixture's own list, so a title changed after gathering still reaches
  // the view.
  auto inputs = gather({});
  // The refresh refuses a ledger holding a credential, so the title is changed as it is handed over.
  items.front().record.title = "key ghp_" + std::string(36, 'A');
  auto view = build_status_summary(inputs);
  ASSERT_TRUE(view) << view.error().display();
  const core::Json& entry = view->at("current").at(0);
  EXPECT_EQ(entry.at("title"), "[sensitive content withheld]");
  const std::string shown = entry.at("next_action");
  // The ellipsis counts towards the cap: 239 characters of text plus 1 make 240. It takes three
  // bytes in UTF-8, hence the 3 removed below before the texts are compared.
  EXPECT_TRUE(shown.ends_with("\u2026"));
  EXPECT_EQ(shown.substr(0, shown.size() - 3), next.substr(0, 239));
  EXPECT_EQ(view->at("next_action"), shown);
  EXPECT_EQ(entry.at("progress").at("source_next_action").at("truncated"), true);
}

// A lacks two dependencies, X and Y. Its entry lists the code once, while `diagnostic_counts`
// counts both occurrences and gives 2; `ready_queue_json` counts blocked entries per code and
// would give 1 for the same ledger. A recorded blocker text, as on B, is shown beside the codes
// and is null where there is none.
TEST_F(StatusSummaryTest, BlockersCountEveryCodeAndListItOnce) {
  write_work(
      "work_items:\n  - {id: A, title: Alpha, status: ready, dependencies: [X, Y]}\n"
      "  - {id: B, title: Beta, status: ready, blocker: waits on legal}\n");
  const core::Json view = summarized();
  EXPECT_EQ(view.at("blocked_count"), 2);
  const core::Json& blockers = view.at("blockers");
  ASSERT_EQ(blockers.size(), 2u);
  EXPECT_EQ(blockers.at(0).at("work"), "A");
  EXPECT_EQ(blockers.at(0).at("codes"), core::Json::array({"missing_dependency"}));
  EXPECT_TRUE(blockers.at(0).at("blocker").is_null());
  EXPECT_EQ(blockers.at(1).at("blocker"), "waits on legal");
  EXPECT_EQ(view.at("diagnostic_counts").at("missing_dependency"), 2);
}

// One gap is recorded for each of five targets. A project gap belongs to every selection and an
// item's gap to those that hold the item. A goal's gap shows only when that goal is the filter:
// selecting A alone leaves out G-1, although A supports it.
TEST_F(StatusSummaryTest, GapsOfTheSelection) {
  for (const char* target : {"project", "A", "B", "G-1", "G-2"})
    organization::record_gap(diagnosis.report, "code_" + std::string(target), target, "detail", {}, "work");
  struct Case {
    SummarySelection selection;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {{}, {"project", "A", "B"}},
      {{.work = {"A"}}, {"project", "A"}},
      {{.goal = "G-1"}, {"project", "A", "G-1"}},
  };
  for (const Case& c : cases) {
    const core::Json view = summarized(c.selection);
    std::vector<std::string> targets;
    for (const auto& gap : view.at("organization").at("selected_gaps")) targets.push_back(gap.at("target"));
    EXPECT_EQ(targets, c.targets);
    EXPECT_EQ(view.at("organization").at("selected_gap_total"), c.targets.size());
    // Stays at 5 whatever the selection, so a reader can see that gaps exist beyond the chosen
    // scope.
    EXPECT_EQ(view.at("organization").at("project_gap_total"), 5);
  }
}

TEST_F(StatusSummaryTest, PendingOperationsAreMutationAndCheckpointFindings) {
  // A checkpoint save that never completed is a pending operation.
  const std::string session = start_on("A");
  store::checkpoint::CheckpointDraft draft{.context_hash = std::string(64, 'a'),
                                           .digest = "d",
                                           .next_action = "n",
                                           .open_loops = {},
                                           .changed_entities = {}};
  // Only the start of the save is made, never its completion, which is what leaves a finding
  // behind.
  ASSERT_TRUE(store::checkpoint_save::start_checkpoint(project.store, project_id, revision(), session,
                                                       std::string("agent"), draft));
  const core::Json pending = summarized().at("pending_operations");
  ASSERT_GE(pending.at("total").get<int>(), 1);
  EXPECT_NE(pending.at("items").at(0).at("code").get<std::string>().find("checkpoint"), std::string::npos);
  // The pending operations are a subset of the runtime findings, picked by their code, so their
  // total can equal the attention total but never exceed it.
  EXPECT_GE(pending.at("runtime_attention_total"), pending.at("total"));
}

// A status reads the project's edges once for its readiness, its goal links
// and its runtime audit: every view is what each of those reads of its own
// gives. The views show no edge's source reference, so one that cannot be
// read changes none of them.
TEST_F(StatusSummaryTest, TheEdgesReadOnceGiveEveryViewWhatItsOwnReadsGive) {
  // The ledger holds one of each kind of edge: a dependency on an open item (B), on a completed
  // one (D) and on none (GONE), and links to a known goal and to an unknown one (G-9).
  write_work(
      "goals:\n  - {id: G-1, title: Ship, status: active, summary: Ship it}\n"
      "work_items:\n"
      "  - {id: A, title: Alpha, status: ready, acceptance: [Works], next_action: a, goals: [G-1], "
      "dependencies: [B, GONE]}\n"
      "  - {id: B, title: Beta, status: in_progress, acceptance: [Works], next_action: b, goals: [G-1]}\n"
      "  - {id: C, title: Gamma, status: ready, acceptance: [Works], next_action: c, goals: [G-9], "
      "dependencies: [D]}\n"
      "  - {id: D, title: Delta, status: completed, acceptance: [Works], goals: [G-1]}\n");
  start_on("B", {}, true);
  const auto record = *store::sources::find_project_by_id(project.store, project_id);
  // Returns six views in a fixed order: full, ready queue, then the action report and the summary
  // for the whole project and again for G-1. The index used further down depends on this order.
  const auto views = [&](const StatusReads& reads) {
    std::vector<core::Json> out{full_status_view(record, reads).value, ready_queue_json(reads, 100)};
    for (const SummarySelection& selection : {SummarySelection{}, SummarySelection{.goal = "G-1"}}) {
      const StatusInputs inputs{project.store, record,          selection,
                                reads.items(), reads.readiness, reads.organization};
      auto action = build_action_report(inputs, QueueRequest{"all", 0, 100});
      auto summary = build_status_summary(inputs);
      EXPECT_TRUE(action && summary);
      out.push_back(action ? *action : core::Json());
      out.push_back(summary ? *summary : core::Json());
    }
    return out;
  };
  auto shared = read_status(project.store, record, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(shared) << shared.error().display();
  // Without edges in the shared readiness both sides would read them separately, and the
  // comparison would prove nothing.
  ASSERT_TRUE(shared->readiness.edges);
  // The same reads, each reading the edges itself.
  StatusReads own{.branch_id = std::nullopt, .work_items = shared->work_items};
  auto listing = store::work::list_work_items_with_readiness(project.store, project_id, std::nullopt,
                                                             *core::now_unix_millis(), own.work_items);
  ASSERT_TRUE(listing) << listing.error().display();
  own.readiness = std::move(*listing);
  // Has to come before the diagnosis: with the edges dropped from the readiness, the diagnosis
  // must read them from the store itself.
  own.readiness.edges.reset();
  auto diagnosed = organization::diagnose_organization(project.store, record, std::nullopt, std::nullopt,
                                                       true, own.items(), own.readiness);
  ASSERT_TRUE(diagnosed) << diagnosed.error().display();
  own.organization = std::move(*diagnosed);
  const std::vector<core::Json> expected = views(own);
  EXPECT_EQ(views(*shared), expected);
  // The audit's share: the dependency on no item and the link to no goal.
  std::vector<std::string> codes;
  // Index 2 is the action report of the whole project. Its pending list takes in findings of other
  // kinds, such as `active_session`, where the summary keeps to mutation and checkpoint findings.
  for (const auto& item : expected[2].at("pending_operations").at("items")) codes.push_back(item.at("code"));
  EXPECT_EQ(codes, (std::vector<std::string>{"dangling_edge", "missing_dependency", "active_session"}));

  // Every edge loses all of its source reference but the locator. The read must still succeed and
  // give the same six views.
  ASSERT_TRUE(
      project.store.connection.execute("UPDATE edges SET source_ref_json='{\"locator\":\"work.yaml\"}'"));
  auto unreadable = read_status(project.store, record, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(unreadable) << unreadable.error().display();
  EXPECT_EQ(views(*unreadable), expected);
}

// The checkpoint is saved before the bytes are taken, so that the views have recorded progress to
// read and only their own effect is compared. Both the whole project and a single item are built,
// since only the latter fills the top-level progress.
TEST_F(StatusSummaryTest, BuildingLeavesTheStoreUnchanged) {
  save_checkpoint(start_on("A"), "checkpointed");
  const std::string before = database_bytes();
  summarized();
  summarized({.work = {"A"}});
  EXPECT_EQ(database_bytes(), before);
}

}  // namespace
}  // namespace kiv::runtime::status
