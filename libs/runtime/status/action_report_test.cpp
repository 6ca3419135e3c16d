/*
 * Builds action reports from small projects written to disk and checks the JSON that comes back. A
 * test writes a work ledger and refreshes the project, then may start sessions, open waits or set
 * the organization diagnosis by hand. The inputs are gathered after that and passed to
 * build_action_report, so a change made before a report call is what that report sees. The tests
 * cover bucket placement, queue paging, refusals, gap selection and context gaps, and that
 * building writes nothing to the store.
 */
#include "runtime/status/action_report.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "runtime/status/status_operations.hpp"
#include "runtime/testing/status_project.hpp"

namespace kiv::runtime::status {
namespace {

using core::execution::ExternalReportPhase;

// Adds the ledger writer and report readers to the shared status project. The store, listing and
// diagnosis the tests change belong to that base, so a test can set executable_keys or record a
// gap and then build.
class ActionReportTest : public testing::StatusProject {
 protected:
  // Takes YAML list lines already indented by two spaces, since they are appended directly below
  // work_items. Goal G-1 is there in each ledger written this way. The manifest names the ledger
  // as the sole source, so tests that need decisions or rules write their own files and manifest
  // instead.
  void write_work(const std::string& items) {
    project.write("work.yaml", "goals:\n  - {id: G-1, title: Ship, status: active}\nwork_items:\n" + items);
    project.write_manifest(testing::kLedgerSource);
    refresh();
  }

  // Gathers anew on each call, so two calls in one test can differ by a diagnosis changed between
  // them. Returns the error untouched for the tests that expect a refusal.
  core::Result<core::Json> report(const SummarySelection& selection = {},
                                  const std::optional<QueueRequest>& queue = {}) {
    return build_action_report(gather(selection), queue);
  }
  // For tests that expect success. A failure is recorded without ending the test, and a default
  // Json is returned, so the fields read afterwards are missing too; the first message holds the
  // real error.
  core::Json reported(const SummarySelection& selection = {}, const std::optional<QueueRequest>& queue = {}) {
    auto view = report(selection, queue);
    EXPECT_TRUE(view) << view.error().display();
    return view ? *view : core::Json();
  }

  // Where each key landed, by bucket name.
  static std::map<std::string, std::string> bucket_of(const core::Json& view) {
    // Sees just the entries the view shows, at most five a bucket, so a longer bucket would leave
    // keys out of the map.
    std::map<std::string, std::string> buckets;
    for (const char* bucket : {"current", "ready", "waiting", "blocked"})
      for (const auto& entry : view.at(bucket)) buckets[entry.at("key")] = bucket;
    return buckets;
  }
  // Gives null for a key that no bucket shows.
  static core::Json entry(const core::Json& view, const std::string& key) {
    for (const char* bucket : {"current", "ready", "waiting", "blocked"})
      for (const auto& e : view.at(bucket))
        if (e.at("key") == key) return e;
    return nullptr;
  }
};

// Twelve open items, each reaching its bucket for its own reason, plus one completed. Blocked
// receives P2, BL, UN, NR and IDLE, exactly the five a bucket shows, so one more blocked item here
// would drop out of the view and break the comparison of buckets.
TEST_F(ActionReportTest, BucketsFollowAdmissionWaitsExecutionsAndClaims) {
  write_work(
      "  - {id: DONE, title: t, status: completed}\n"
      "  - {id: R, title: t, status: ready, next_action: start r}\n"
      "  - {id: Q, title: t, status: in_progress, next_action: finish q}\n"
      "  - {id: P, title: t, status: ready, dependencies: [Q]}\n"
      "  - {id: P2, title: t, status: ready, dependencies: [Q]}\n"
      "  - {id: WAIT, title: t, status: in_progress}\n"
      "  - {id: PL, title: t, status: planned}\n"
      "  - {id: BL, title: t, status: blocked}\n"
      "  - {id: UN, title: t, status: someday}\n"
      "  - {id: EXP, title: t, status: ready}\n"
      "  - {id: EXS, title: t, status: ready}\n"
      "  - {id: NR, title: t, status: ready}\n"
      "  - {id: IDLE, title: t, status: ready, blocker: on hold}\n");
  // An open wait puts WAIT in waiting although its source status is in_progress, the status that
  // puts Q in current.
  open_wait(start_on("WAIT"));
  // PL is merely planned in the source; the claim this start leaves behind, checked further down,
  // goes with its place in current.
  start_on("PL", std::nullopt, true);
  // Two external runs that differ in their last report. EXP stops at progress, so its execution is
  // unfinished and it waits; EXS goes on to succeeded, so it is free again and counts as ready.
  const std::string progress_run = register_external(start_on("EXP"), "op-progress");
  report_phase(progress_run, "r1", ExternalReportPhase::Progress);
  const std::string done_run = register_external(start_on("EXS"), "op-done");
  report_phase(done_run, "r2", ExternalReportPhase::Progress);
  report_phase(done_run, "r3", ExternalReportPhase::Succeeded);

  // P and P2 are both left out here and both depend on the unfinished Q. Being a candidate is what
  // makes P wait for its prerequisite, while P2 is blocked.
  diagnosis.executable_keys = {"R", "Q", "WAIT", "PL", "BL", "UN", "EXP", "EXS", "NR", "IDLE"};
  diagnosis.candidate_keys = {"P"};  // P2 is no candidate
  // Both gaps target P2 and come back as its structural_codes in the order recorded here.
  organization::record_gap(diagnosis.report, "goal_missing", "P2", "no goal", {}, "goals");
  organization::record_gap(diagnosis.report, "acceptance_missing", "P2", "no acceptance", {}, "work");

  // Gathered by hand and not through report(), because NR must disappear from the listing between
  // gathering and building. The erasures change the fixture's listing after this call, so inputs
  // has to refer to that listing and not to a copy of it.
  auto inputs = gather({});
  // The readiness evaluation did not list NR.
  std::erase_if(listing.ready, [](const auto& e) { return e.item().record.meta.external_key == "NR"; });
  // NR has to be absent from both lists; found in either one, it would have a readiness to report.
  std::erase_if(listing.blocked, [](const auto& e) { return e.item().record.meta.external_key == "NR"; });
  auto built = build_action_report(inputs, std::nullopt);
  ASSERT_TRUE(built) << built.error().display();
  const core::Json& view = *built;

  const std::map<std::string, std::string> expected = {
      {"R", "ready"},      {"Q", "current"},  {"P", "waiting"},  {"P2", "blocked"},
      {"WAIT", "waiting"}, {"PL", "current"}, {"BL", "blocked"}, {"UN", "blocked"},
      {"EXP", "waiting"},  {"EXS", "ready"},  {"NR", "blocked"}, {"IDLE", "blocked"}};
  // Only the first five of a bucket are shown; this report's buckets are no longer.
  EXPECT_EQ(bucket_of(view), expected);
  // The total includes completed work: 12 entries in the buckets and DONE make 13.
  EXPECT_EQ(view.at("total"), 13);
  EXPECT_EQ(view.at("counts").at("completed"), 1);

  // Compared whole: without a readiness the entry has its key and this code and no further field,
  // not even next_action.
  EXPECT_EQ(entry(view, "NR"), (core::Json{{"codes", {"readiness_unavailable"}}, {"key", "NR"}}));
  EXPECT_EQ(entry(view, "P").at("next_action"),
            "Continue the unfinished prerequisite; recheck its source state.");
  EXPECT_EQ(entry(view, "P").at("codes"), core::Json::array({"dependency_not_completed"}));
  // P waits for other work, not for a user, so it is in waiting with no open wait of its own.
  EXPECT_EQ(entry(view, "P").at("wait_total"), 0);
  EXPECT_EQ(entry(view, "P2").at("structural_codes"),
            core::Json::array({"goal_missing", "acceptance_missing"}));
  // Executable but neither ready nor owned: blocked, without structural codes.
  EXPECT_FALSE(entry(view, "IDLE").contains("structural_codes"));
  // An empty list and a missing field differ: BL has the field with no gap recorded against it,
  // while IDLE does not have the field.
  EXPECT_EQ(entry(view, "BL").at("structural_codes"), core::Json::array());
  const core::Json wait = entry(view, "WAIT");
  EXPECT_EQ(wait.at("next_action"), "Collect and record the actual user reply before resuming.");
  EXPECT_EQ(wait.at("wait_total"), 1);
  EXPECT_EQ(wait.at("wait_ids").size(), 1u);
  EXPECT_EQ(wait.at("execution_basis"), "recorded registry and latest host report; not a live process probe");
  const core::Json running = entry(view, "EXP");
  EXPECT_EQ(running.at("next_action"),
            "Inspect the recorded execution and original executor before any retry.");
  // The registry still says registered although the host has reported progress. The two values are
  // kept apart, and neither overwrites the other. The nested braces make an array of one object.
  EXPECT_EQ(running.at("executions"),
            core::Json::array(
                {{{"id", progress_run}, {"recorded_state", "registered"}, {"reported_phase", "progress"}}}));
  EXPECT_EQ(running.at("execution_total"), 1);
  const core::Json planned = entry(view, "PL");
  EXPECT_EQ(planned.at("ownership_required"), true);
  ASSERT_EQ(planned.at("claims").size(), 1u);
  EXPECT_EQ(planned.at("claims").at(0).at("agent"), "agent");
  // The project holds a claimed item and statuses such as planned and someday, so this checks that
  // neither code appears on a shown entry. Each entry must have a codes array, even an empty one,
  // for the loop to read it.
  for (const char* bucket : {"current", "ready", "waiting", "blocked"})
    for (const auto& e : view.at(bucket))
      for (const auto& code : e.at("codes")) {
        EXPECT_NE(code, "active_claim");
        EXPECT_NE(code, "status_not_selectable");
      }
  // With work in current, the first current entry is suggested whole and its next_action becomes
  // the report's, even though ready is not empty either.
  EXPECT_EQ(view.at("guidance").at("when"), "Current work can be continued");
  EXPECT_EQ(view.at("suggested_work"), view.at("current").at(0));
  EXPECT_EQ(view.at("next_action"), view.at("current").at(0).at("next_action"));
}

TEST_F(ActionReportTest, QueuePages) {
  std::string items;
  // Seven ready items exceed the five shown by two. Single digits keep ledger order and key order
  // the same.
  for (int i = 1; i <= 7; ++i) items += "  - {id: R" + std::to_string(i) + ", title: t, status: ready}\n";
  // Q is written last but comes first on an "all" page, because the pages run through the buckets
  // with current ahead of ready.
  items += "  - {id: Q, title: t, status: in_progress}\n";
  write_work(items);
  diagnosis.executable_keys = {"R1", "R2", "R3", "R4", "R5", "R6", "R7", "Q"};

  const core::Json view = reported();
  // Counts the top-level fields, so a field added to or removed from the report changes this
  // number. A page would be one more.
  EXPECT_EQ(view.size(), 29u);
  EXPECT_FALSE(view.contains("page"));
  EXPECT_EQ(view.at("view"), "action");
  EXPECT_EQ(view.at("ready").size(), 5u);
  EXPECT_EQ(view.at("ready_count"), 7);
  EXPECT_EQ(view.at("omissions").at("ready"), 2);

  struct Case {
    QueueRequest queue;
    std::vector<std::string> keys;
    uint64_t total;
    bool has_more;
  };
  // Offset 5 in the seven ready entries gives positions 5 and 6, R6 and R7, and ends at the total,
  // so nothing more follows. An offset past the end is an empty page, not an error. For UINT64_MAX
  // with limit 100, a plain 64-bit sum would wrap round to 99; the page must still be empty with
  // has_more false.
  const Case cases[] = {
      {{"ready", 5, 5}, {"R6", "R7"}, 7, false},
      {{"ready", 0, 5}, {"R1", "R2", "R3", "R4", "R5"}, 7, true},
      {{"all", 0, 100}, {"Q", "R1", "R2", "R3", "R4", "R5", "R6", "R7"}, 8, false},
      {{"waiting", 0, 1}, {}, 0, false},
      {{"all", 9, 3}, {}, 8, false},
      {{"all", UINT64_MAX, 100}, {}, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue.queue + " " + std::to_string(c.queue.offset));
    // Kept in a named value because page refers into it; a reference into the temporary result
    // would dangle after the statement.
    const core::Json paged = reported({}, c.queue);
    const core::Json& page = paged.at("page");
    std::vector<std::string> keys;
    for (const auto& item : page.at("items")) {
      keys.push_back(item.at("key"));
      // An item names its own bucket even on an "all" page, whose own queue field stays "all".
      EXPECT_EQ(item.at("queue"), item.at("key") == "Q" ? "current" : "ready");
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(page.at("total"), c.total);
    EXPECT_EQ(page.at("has_more"), c.has_more);
    EXPECT_EQ(page.at("queue"), c.queue.queue);
    EXPECT_EQ(page.at("offset"), c.queue.offset);
    EXPECT_EQ(page.at("limit"), c.queue.limit);
  }
}

// R7 is the seventh ready item and so is not among the five shown. Its unreadable progress must
// still fail the whole report, not pass unnoticed behind the omission count.
TEST_F(ActionReportTest, ProgressFailureOfAnUnshownEntryFailsTheReport) {
  std::string items;
  for (int i = 1; i <= 7; ++i) items += "  - {id: R" + std::to_string(i) + ", title: t, status: ready}\n";
  write_work(items);
  diagnosis.executable_keys = {"R1", "R2", "R3", "R4", "R5", "R6", "R7"};
  save_checkpoint(start_on("R7"), "step");
  // Shows that the report builds with the checkpoint in place, so the later failure comes from the
  // deleted event alone.
  ASSERT_TRUE(reported().at("ready_count") == 7);
  // A log damaged from outside: the store itself never deletes an event.
  ASSERT_TRUE(project.store.connection.execute("DROP TRIGGER event_no_delete"));
  // Removes the event but not the checkpoint itself, which is then left without its receipt. The
  // trigger has to go first, or it would refuse this deletion.
  ASSERT_TRUE(project.store.connection.execute("DELETE FROM events WHERE event_type='checkpoint.created'"));
  auto view = report();
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().display(), "storage error: checkpoint has no creation receipt");
}

TEST_F(ActionReportTest, Refusals) {
  write_work("  - {id: R, title: t, status: ready}\n");
  // One key repeated 101 times: the limit of 100 counts the keys given, not the distinct ones.
  std::vector<std::string> many(101, "R");
  struct Case {
    SummarySelection selection;
    std::optional<QueueRequest> queue;
    std::string error;
  };
  const std::string queue_error =
      "invalid input: queue must be all/current/ready/waiting/blocked; limit must be 1..100";
  // Limits 0 and 101 lie just outside the range, and "All" shows that queue names are
  // case-sensitive. The case with both a bad selection and a bad queue fixes the order: the
  // selection's error is the one returned.
  const Case cases[] = {
      {{}, QueueRequest{"ready", 0, 0}, queue_error},
      {{}, QueueRequest{"ready", 0, 101}, queue_error},
      {{}, QueueRequest{"x", 0, 5}, queue_error},
      {{}, QueueRequest{"All", 0, 5}, queue_error},
      {{.work = many}, QueueRequest{"x", 0, 5}, "invalid input: summary accepts at most 100 work keys"},
      {{.work = {"X"}}, std::nullopt, "not found: work X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto view = report(c.selection, c.queue);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().display(), c.error);
  }
}

// Blocked and completed work alone gives nothing to suggest, so the report's next_action comes
// from the guidance and not from an entry.
TEST_F(ActionReportTest, NothingActionableTakesTheGuidance) {
  write_work("  - {id: B, title: t, status: blocked}\n  - {id: D, title: t, status: completed}\n");
  const core::Json view = reported();
  EXPECT_TRUE(view.at("suggested_work").is_null());
  EXPECT_EQ(
      view.at("guidance"),
      (core::Json{{"when", "No actionable work in this selection"},
                  {"basis", "Current diagnostics and source status; history is not newly verified"},
                  {"next_action",
                   "Inspect the cited current gap or selected completed work and its original evidence"},
                  {"recheck", "Source correction or explicit verification result"}}));
  EXPECT_EQ(view.at("next_action"), view.at("guidance").at("next_action"));
  EXPECT_EQ(view.at("blocked_count"), 1);
}

// Ready work the organization does not admit is blocked here while the claim
// queue lists it; the report counts it, so the two can say the same.
TEST_F(ActionReportTest, ReadyWorkTheOrganizationHoldsIsCountedAsHeld) {
  write_work(
      "  - {id: A, title: t, status: ready}\n  - {id: H, title: t, status: ready}\n"
      "  - {id: B, title: t, status: blocked}\n");
  // H is ready in the source but not executable, so blocked holds H and B. Just H counts as held,
  // since B is blocked by its own status.
  diagnosis.executable_keys = {"A"};
  const core::Json view = reported();
  EXPECT_EQ(view.at("ready_count"), 1);
  EXPECT_EQ(view.at("blocked_count"), 2);
  EXPECT_EQ(view.at("held_ready_count"), 1);
  // Admitting H and building again brings the held count down to 0.
  diagnosis.executable_keys = {"A", "H"};
  EXPECT_EQ(reported().at("held_ready_count"), 0);
}

TEST_F(ActionReportTest, RelevantGapsFollowDependenciesAndGoals) {
  write_work(
      "  - {id: A, title: t, status: ready, goals: [G-1], dependencies: [B]}\n"
      "  - {id: B, title: t, status: in_progress}\n  - {id: C, title: t, status: ready}\n");
  for (const char* target : {"project", "A", "B", "C", "G-1", "G-2"})
    organization::record_gap(diagnosis.report, "code", target, std::string("detail of ") + target, {},
                             "work");
  const core::Json view = reported({.work = {"A"}});
  std::vector<std::string> targets;
  for (const auto& gap : view.at("organization").at("gaps")) targets.push_back(gap.at("target"));
  // Selecting A keeps four of the six gaps: the project's, A's own, that of its dependency B and
  // that of its goal G-1. C is unselected and unrelated, and A does not name G-2. The sample total
  // counts the four, the project total all six.
  EXPECT_EQ(targets, (std::vector<std::string>{"project", "A", "B", "G-1"}));
  EXPECT_EQ(view.at("organization").at("gaps").at(0).at("detail"), "detail of project");
  EXPECT_EQ(view.at("organization").at("gap_sample_total"), 4);
  EXPECT_EQ(view.at("organization").at("project_gap_total"), 6);
  EXPECT_EQ(view.at("history").at("basis"), "project-wide; original source status preserved");
  ASSERT_TRUE(view.at("progress").is_object());
}

// A session, a checkpoint and a wait are written before the bytes are taken, so the builds have
// such records to read. One build is plain, the other has a selection and a page.
TEST_F(ActionReportTest, BuildingLeavesTheStoreUnchanged) {
  write_work("  - {id: A, title: t, status: in_progress}\n  - {id: B, title: t, status: ready}\n");
  diagnosis.executable_keys = {"A", "B"};
  const std::string session = start_on("A");
  save_checkpoint(session, "next");
  open_wait(session);
  const std::string before = database_bytes();
  reported();
  reported({.work = {"A"}}, QueueRequest{"all", 0, 100});
  EXPECT_EQ(database_bytes(), before);
}

// Every decision gap the open items' contexts hold, once each: a decision's own (no applicability, no
// statement) under its key, then an item's patterned paths under the item's key where a path-scoped decision
// can meet them (R's, not S's: no file under src/db/** lies in src/api/**); a completed item and a decision
// that applies whole raise none.
TEST_F(ActionReportTest, ContextGapsNameEveryDecisionGapOfTheOpenItemsOnce) {
  project.write("adr/0001-undeclared.md", "---\nid: D-1\nstatus: accepted\n---\n# Use A\n\nWe use A.\n");
  // D-2 applies to all work, so applicability is no gap. Its text stands under a second-level
  // Outcome heading and not directly below the title, which leaves the statement empty.
  project.write("adr/0002-empty.md",
                "---\nid: D-2\nstatus: accepted\naffected_keys: [\"*\"]\n---\n# Use B\n\n"
                "## Outcome\n\nB.\n");
  project.write("adr/0003-api.md",
                "---\nid: D-3\nstatus: accepted\npaths: [src/api/**]\n---\n# Use C\n\nC.\n");
  // The same paths as D-3, so that one gap of R has two decisions to name.
  project.write("adr/0005-api-errors.md",
                "---\nid: D-5\nstatus: accepted\npaths: [src/api/**]\n---\n# Use E\n\nE.\n");
  project.write("adr/0004-whole.md",
                "---\nid: D-4\nstatus: accepted\naffected_keys: [R]\n---\n# Use D\n\nD.\n");
  project.write("work.yaml",
                "goals:\n  - {id: G-1, title: Ship, status: active}\nwork_items:\n"
                "  - {id: R, title: t, status: ready, paths: [\"src/api/**\"]}\n"
                "  - {id: S, title: t, status: ready, paths: [\"src/db/**\"]}\n"
                "  - {id: F, title: t, status: ready, paths: [src/api/a.go]}\n"
                "  - {id: DONE, title: t, status: completed, paths: [\"src/**\"]}\n");
  // The ledger source stays in the manifest and the decision directory is added to it. The refresh
  // comes after all files are written, so that it reads both.
  project.write_manifest(std::string(testing::kLedgerSource) +
                         "\n[[sources]]\ndomain = \"decisions\"\nrole = \"supporting\"\npath = \"adr\"\n"
                         "adapter = \"markdown-directory-v1\"\n");
  refresh();

  const core::Json view = reported();
  std::vector<std::pair<std::string, std::string>> gaps;
  for (const core::Json& gap : view.at("context_gaps")) {
    EXPECT_EQ(gap.at("code"), "decision_unresolved");
    gaps.emplace_back(gap.at("target"), gap.at("detail"));
  }
  // Stops the test on a wrong count, because the checks below index the first three gaps.
  ASSERT_EQ(gaps.size(), 3u) << view.at("context_gaps").dump(2);
  EXPECT_EQ(gaps[0].first, "D-1");
  EXPECT_TRUE(gaps[0].second.starts_with(
      "decision applicability is not declared; add to the decision's front matter the keys of the work it "
      "governs (affected_keys: [\"KEY\"]; not paths"));
  // Names R and S, whose paths are patterns, but not F, whose path is a file that can be compared.
  EXPECT_TRUE(gaps[0].second.ends_with(
      "not paths: a decision's paths are compared only with file paths, which the paths of work items R, S "
      "are not); affected_keys: [\"*\"] (every work item) puts its whole statement in every work context"))
      << gaps[0].second;
  EXPECT_EQ(gaps[1].first, "D-2");
  EXPECT_TRUE(gaps[1].second.starts_with("accepted decision statement is empty; file://")) << gaps[1].second;
  // The file address depends on where the project lies, so just its beginning and the file's name
  // are checked.
  EXPECT_NE(gaps[1].second.find("adr/0002-empty.md gives none"), std::string::npos) << gaps[1].second;
  EXPECT_EQ(gaps[2].first, "R");
  EXPECT_TRUE(
      gaps[2].second.starts_with("work paths are unknown or describe a broad area; work item R's paths "
                                 "entry \"src/api/**\" is a pattern"))
      << gaps[2].second;
  // One gap of R's paths for the two decisions that give it, naming both.
  EXPECT_TRUE(
      gaps[2].second.ends_with("or add \"R\" to the affected_keys of decisions D-3, D-5 if a file R "
                               "changes matches their paths entry \"src/api/**\""))
      << gaps[2].second;
  EXPECT_EQ(view.at("omissions").at("context_gaps"), 0);
}

// Every hard rule (or rule without severity) that leaves an open item's context unknown, once each: a rule's
// own gap under its key, an item's paths under the item's key, with the reasons and repairs its compile
// gives. A soft rule, a rule an agent's session decides, work whose files are listed and work whose path
// patterns can never meet the rule's scope raise none. The action view lists the first five; the full view
// lists them all, with their total.
TEST_F(ActionReportTest, ContextGapsNameEveryHardRuleGapOfTheOpenItemsOnce) {
  // Handlers is hard and bound to paths, so it needs the files of an item. Review declares neither
  // scope nor severity and is a gap by itself. Style is soft and Bot depends on the agent, so
  // neither adds one.
  project.write("RULES.md",
                "# Handlers {severity=hard scope=path value=src/api/**}\n\nAnswer JSON.\n\n"
                "# Review\n\nEvery change is reviewed.\n\n"
                "# Style {severity=soft scope=path value=src/**}\n\nKeep it tidy.\n\n"
                "# Bot {severity=hard scope=agent value=bot}\n\nThe bot signs its changes.\n");
  std::string items =
      "  - {id: R, title: t, status: ready, paths: [\"src/api/**\"]}\n"
      "  - {id: S, title: t, status: ready, paths: [\"src/db/**\"]}\n"
      "  - {id: F, title: t, status: ready, paths: [src/api/a.go]}\n"
      "  - {id: T, title: t, status: ready}\n"
      "  - {id: DONE, title: t, status: completed, paths: [\"src/**\"]}\n";
  // These paths end in a slash and name directories, not files, so each item gives a gap. With
  // Review, R and T that makes six, one more than the action view lists. Doubled braces are
  // literal ones for fmt.
  for (int i = 1; i <= 3; ++i)
    items += fmt::format("  - {{id: U{0}, title: t, status: ready, paths: [src/api/u{0}/]}}\n", i);
  project.write("work.yaml", "goals:\n  - {id: G-1, title: Ship, status: active}\nwork_items:\n" + items);
  project.write_manifest(std::string(testing::kLedgerSource) +
                         "\n[[sources]]\ndomain = \"rules\"\nrole = \"primary\"\npath = \"RULES.md\"\n"
                         "adapter = \"markdown-rules-v1\"\n");
  refresh();

  const core::Json view = reported();
  ASSERT_EQ(view.at("context_gaps").size(), 5u) << view.at("context_gaps").dump(2);
  EXPECT_EQ(view.at("omissions").at("context_gaps"), 1);

  // The full view is asked of project_status, which takes the store, record and root instead of
  // the fixture's gathered inputs.
  auto full = project_status({.store = project.store, .project = record, .root = project.root()},
                             StatusInput{.view = "full"});
  ASSERT_TRUE(full) << full.error().display();
  const core::Json& listed = full->report.at("context_gaps");
  EXPECT_EQ(full->report.at("context_gap_total"), 6);
  ASSERT_EQ(listed.size(), 6u) << listed.dump(2);
  // The action view's list is the start of the full one, in the same order.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(listed[i], view.at("context_gaps")[i]);
  std::vector<std::string> targets;
  for (const core::Json& gap : listed) {
    EXPECT_EQ(gap.at("code"), "hard_rule_unresolved");
    targets.push_back(gap.at("target"));
  }
  // The rule's own gap comes before those of the items. Its key ends in the heading's name in
  // lower case; what precedes that is not checked.
  ASSERT_TRUE(targets[0].ends_with("#review")) << targets[0];
  EXPECT_EQ(std::vector<std::string>(targets.begin() + 1, targets.end()),
            (std::vector<std::string>{"R", "T", "U1", "U2", "U3"}));
  const std::string review = listed[0].at("detail");
  EXPECT_TRUE(
      review.starts_with("rule scope is unknown; end the rule's heading with {scope=project value=*} "
                         "(every work item) or {scope=work_item value=KEY} (one work item)"))
      << review;
  // Six open items list no plain files: R, S, T, U1, U2 and U3. Three are named and the rest
  // counted. S belongs here although it has no gap of its own, since a path scope for Review could
  // not be compared with its pattern either.
  EXPECT_NE(review.find(
                "which work items R, S, T and 3 more do not list); rule severity is unknown; end the rule's "
                "heading with {severity=hard}"),
            std::string::npos)
      << review;
  // R and T share a code but not a reason: R has a pattern where a file is needed, T has no paths.
  // The repair is the same for both.
  EXPECT_EQ(
      listed[1].at("detail"),
      "path context is unknown; work item R's paths entry \"src/api/**\" is a pattern, and a rule's path "
      "scope is compared only with file paths: list the files R changes in its paths");
  EXPECT_EQ(listed[2].at("detail"),
            "path context is unknown; work item T lists no paths, and a rule's path scope is compared only "
            "with file paths: list the files T changes in its paths");
}

}  // namespace
}  // namespace kiv::runtime::status
