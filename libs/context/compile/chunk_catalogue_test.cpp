/*
 * Pins the keys, texts, priorities and recencies of the chunks that make up a compiled work
 * context, and the issues that mark such a context incomplete. Each test fills plain structs in
 * memory, passes them to the catalogue functions and reads back what was appended to a ChunkLists:
 * required chunks, optional chunks with a priority and a recency, and omitted references. Since
 * the functions append, most checks go by index, so a changed row order fails here just as a
 * changed word does. Issues gather in the same way in one CompletenessAssessment that is handed
 * from call to call, until completeness_chunk turns it into text.
 */
#include "context/compile/chunk_catalogue.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kiv::context::compile {
namespace {

using budget::ChunkSection;

// A default BranchContext reads as the main line: no entity is cited, and the absent ref and
// commit are spelled out as unbound and unverified. Once the branch has an id, the chunk cites it
// as an entity.
TEST(ChunkCatalogue, BranchContextOnABranchAndOnTheMainLine) {
  branch::BranchContext main_line;
  budget::ContextChunk main_chunk = branch_context_chunk(main_line);
  EXPECT_EQ(main_chunk.key, "branch-context");
  EXPECT_TRUE(main_chunk.entities.empty());
  EXPECT_EQ(main_chunk.text.substr(0, main_chunk.text.find('\n')),
            "Work branch: main | revision: none | fork: 0 | parent: main");
  // The searched text starts with a newline, so this also proves that the git line stands on its
  // own. It stops at the source basis label because the default basis wording is not pinned here.
  EXPECT_NE(
      main_chunk.text.find("\nGit ref at creation: unbound; recorded commit: unverified\nSource basis: "),
      std::string::npos);

  branch::BranchContext branch;
  branch.branch_id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  branch.name = "spike";
  branch.branch_revision = 7;
  branch.fork_project_revision = 40;
  branch.git_ref = "refs/heads/spike";
  branch.git_binding = core::GitRefBinding{.requested_ref = "spike", .commit_sha = "abc123"};
  budget::ContextChunk chunk = branch_context_chunk(branch);
  // Basis and runtime scope are taken from the struct, so their default wording may change without
  // breaking this check, while the labels and the line order may not.
  EXPECT_EQ(chunk.text,
            "Work branch: spike | revision: 7 | fork: 40 | parent: main\nGit ref at creation: "
            "refs/heads/spike; recorded commit: abc123\nSource basis: " +
                branch.source_basis + "\nRuntime scope: " + branch.runtime_scope);
  ASSERT_EQ(chunk.entities.size(), 1u);
  // The entity carries the branch's own revision, 7, and not the project revision it forked from,
  // 40.
  EXPECT_EQ(chunk.entities[0], (budget::EntityRef{"branch", "01ARZ3NDEKTSV4RRFFQ69G5FAV", 7}));
}

TEST(ChunkCatalogue, IdentityGoalsSummaryAndProfile) {
  core::WorkItem work;
  work.meta.id = "01ARZ3NDEKTSV4RRFFQ69G5FAW";
  work.meta.revision = 5;
  work.title = "Pay invoices";
  // An absent session is written as none and an unset phase as unknown, so the chunk has the same
  // five lines whatever is known about the item.
  EXPECT_EQ(
      identity_chunk("implement", "source_current", std::nullopt, work).text,
      "Intent: implement\nSelection: source_current\nSession: none\nPhase: unknown\nTitle: Pay invoices");

  // These lists are shared by the rest of the test: the work summary takes optional[0], which is
  // why the goal's body is looked up at optional[1] further down.
  ChunkLists lists;
  add_work_summary_chunk(lists, work);
  // A summary of blanks counts as no summary. Neither the unset one before nor this one may leave
  // a chunk behind.
  work.summary = "   ";
  add_work_summary_chunk(lists, work);
  EXPECT_TRUE(lists.optional.empty());
  work.summary = "Monthly run";
  add_work_summary_chunk(lists, work);
  ASSERT_EQ(lists.optional.size(), 1u);
  EXPECT_EQ(lists.optional[0].priority, 20);
  // Recency is the work item's revision, set to 5 above.
  EXPECT_EQ(lists.optional[0].recency, 5u);
  EXPECT_EQ(lists.optional[0].chunk.section, ChunkSection::Work);

  ContextGoal goal;
  goal.goal.meta.id = "01ARZ3NDEKTSV4RRFFQ69G5FAX";
  goal.goal.meta.external_key = "G-1";
  goal.goal.meta.revision = 9;
  goal.goal.title = "Ship";
  goal.goal.status = "active";
  goal.goal.success_criteria = {"users pay", "no errors"};
  goal.goal.summary = "Why";
  // One goal makes two rows. Title, status and criteria are required under goal:G-1, while the
  // summary goes to the optional goal-body:G-1, so a tight budget can drop the explanation but not
  // the criteria.
  add_goal_chunks(lists, goal);
  ASSERT_EQ(lists.required.size(), 1u);
  EXPECT_EQ(lists.required[0].key, "goal:G-1");
  EXPECT_EQ(lists.required[0].text, "Ship\nStatus: active\nSuccess criteria:\nusers pay\nno errors");
  ASSERT_EQ(lists.optional.size(), 2u);
  EXPECT_EQ(lists.optional[1].chunk.key, "goal-body:G-1");
  EXPECT_EQ(lists.optional[1].priority, 10);

  // The profile text is fixed, and its length stands in for the wording: an edit that changes the
  // byte count has to change this number too.
  EXPECT_EQ(context_profile_chunk().text.size(), 162u);
}

TEST(ChunkCatalogue, OmittedRefAndExecutionGuidance) {
  OmittedRef omitted{
      .reference = "after_revision:12", .kind = "important_events", .reason = "r", .count = 50};
  // The members come out in alphabetical order and not in the order of the struct's fields, which
  // keeps the dumped string stable enough to compare whole.
  EXPECT_EQ(serialize_omitted_ref(omitted)->dump(),
            R"({"count":50,"kind":"important_events","reason":"r","reference":"after_revision:12"})");

  store::executions::Execution e;
  e.id = "01ARZ3NDEKTSV4RRFFQ69G5FAY";
  e.session_id = "01ARZ3NDEKTSV4RRFFQ69G5FAZ";
  e.revision = 3;
  e.intent.operation_key = "build";
  e.intent.purpose = "compile";
  ChunkLists lists;
  ASSERT_TRUE(add_execution_chunks(lists, {e}));
  ASSERT_EQ(lists.required.size(), 1u);
  EXPECT_EQ(lists.required[0].key, "execution:01ARZ3NDEKTSV4RRFFQ69G5FAY");
  EXPECT_EQ(lists.required[0].section, ChunkSection::Executions);
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // check that leaves the rest of the text open. The text is printed on failure because a bare
  // position would say little.
  EXPECT_EQ(lists.required[0].text.rfind(
                R"(Execution: 01ARZ3NDEKTSV4RRFFQ69G5FAY | operation: "build" | purpose: "compile")", 0),
            0u)
      << lists.required[0].text;
}

}  // namespace
}  // namespace kiv::context::compile

namespace kiv::context::compile {
namespace {

// Builds a rule whose id ends in the last two characters of its key, so R-U1 gets an id ending in
// FU1 and a test can foresee it. The key needs at least two characters, or size() - 2 wraps around
// and substr throws.
values::RuleApplicability rule_entry(std::string key, std::optional<core::Severity> severity,
                                     std::vector<std::string> reasons = {}) {
  values::RuleApplicability entry;
  // The id has to be made first, because the next line moves the key away.
  entry.rule.item.meta.id = "01ARZ3NDEKTSV4RRFFQ69G5F" + key.substr(key.size() - 2);
  entry.rule.item.meta.external_key = std::move(key);
  entry.rule.item.meta.revision = 6;
  entry.rule.item.severity = severity;
  entry.rule.item.text = "Use the ledger.";
  entry.reasons = std::move(reasons);
  return entry;
}

TEST(ChunkCatalogue, RuleRowsAndRulesOfUnknownApplicability) {
  ChunkLists lists;
  // The reasons are joined with a semicolon in the order given, and a rule without a scope prints
  // null instead of dropping the line.
  add_unresolved_rule_chunks(lists, {rule_entry("R-A1", std::nullopt, {"no severity", "scope unknown"})});
  ASSERT_EQ(lists.required.size(), 1u);
  EXPECT_EQ(lists.required[0].key, "unresolved-rule:R-A1");
  EXPECT_EQ(lists.required[0].text,
            "Applicability/severity unresolved: no severity; scope unknown\nScope: null\nUse the ledger.");

  // The third list holds rules of unknown applicability, one for each kind of severity: soft, hard
  // and unset. None of them becomes a chunk, and only the soft one is recorded as omitted.
  add_optional_rule_chunks(lists, {rule_entry("R-S1", core::Severity::Soft).rule},
                           {rule_entry("R-I1", core::Severity::Info).rule},
                           {rule_entry("R-U1", core::Severity::Soft),
                            rule_entry("R-U2", core::Severity::Hard), rule_entry("R-U3", std::nullopt)});
  ASSERT_EQ(lists.optional.size(), 2u);
  EXPECT_EQ(lists.optional[0].chunk.key, "R-S1");
  EXPECT_EQ(lists.optional[0].chunk.text, "Severity: \"soft\"\nScope: null\nUse the ledger.");
  // Soft rules get priority 50 and info rules 70; the recency of both is the rule's revision.
  EXPECT_EQ(lists.optional[0].priority, 50);
  EXPECT_EQ(lists.optional[1].priority, 70);
  EXPECT_EQ(lists.optional[1].recency, 6u);
  ASSERT_EQ(lists.omitted.size(), 1u);
  // The reference is the rule's id and not its external key, so R-U1 shows up here as the id
  // ending in FU1.
  EXPECT_EQ(lists.omitted[0], (OmittedRef{.reference = "01ARZ3NDEKTSV4RRFFQ69G5FU1",
                                          .kind = "rule",
                                          .reason = "optional rule applicability is unresolved",
                                          .count = 1}));
}

}  // namespace
}  // namespace kiv::context::compile

namespace kiv::context::compile {
namespace {

// A goal that raises no issue as it stands; a test spoils single fields to provoke one. All goals
// made here share one id, so only the external key tells them apart in the results.
ContextGoal sound_goal(std::string key) {
  ContextGoal goal;
  goal.goal.meta.id = "01ARZ3NDEKTSV4RRFFQ69G5FB0";
  goal.goal.meta.external_key = std::move(key);
  goal.goal.title = "Ship";
  goal.goal.status = "active";
  goal.source.freshness = core::SourceFreshness::Fresh;
  goal.source.locator = "goals.yaml";
  return goal;
}

// The starting point is complete in both the flag and the status text, so whatever reads as
// incomplete afterwards was caused by the call under test.
assessment::CompletenessAssessment complete_assessment() {
  assessment::CompletenessAssessment a;
  a.complete = true;
  a.status = std::string(assessment::kCompleteStatus);
  a.assessment_scope = "scope";
  return a;
}

TEST(ChunkCatalogue, GoalIssues) {
  auto a = complete_assessment();
  // Of the requested keys, a is among the goals and b is not. Though b is asked for twice, it must
  // be reported once.
  add_goal_issues(a, {sound_goal("a")}, {"b", "a", "b"}, "W-1");
  EXPECT_EQ(a.goal_context_complete, false);
  EXPECT_FALSE(a.complete);
  EXPECT_EQ(a.status, "CONTEXT INCOMPLETE");
  ASSERT_EQ(a.issues.size(), 1u);
  EXPECT_EQ(a.issues[0], (assessment::CompletenessIssue{"goal_context_complete", "goal_not_found", "b",
                                                        std::string(kGoalNotFoundReason)}));

  // With no goals and no requested keys there is no goal to name, so the single issue refers to
  // the work item's key instead.
  a = complete_assessment();
  add_goal_issues(a, {}, {}, "W-1");
  ASSERT_EQ(a.issues.size(), 1u);
  EXPECT_EQ(a.issues[0].code, "goal_context_missing");
  EXPECT_EQ(a.issues[0].reference, "W-1");

  // A draft and a stale goal each raise one state issue, and their chunks are still made.
  a = complete_assessment();
  std::vector<ContextGoal> goals = {sound_goal("a"), sound_goal("b"), sound_goal("c")};
  // Neither the padding nor the capital letter may hide the draft state.
  goals[1].goal.status = " Draft ";
  goals[2].source.freshness = core::SourceFreshness::Stale;
  // This goal is now both stale and without a title, yet it must still raise one issue, not two.
  goals[2].goal.title = " ";
  add_goal_issues(a, goals, {}, "W-1");
  // The goals were all found, so add_goal_issues has nothing to report. Their state is judged only
  // in add_context_goal_chunks, which is why the assessment is still complete here and turns
  // incomplete after that call.
  EXPECT_TRUE(a.complete);
  ChunkLists lists;
  add_context_goal_chunks(lists, a, goals);
  EXPECT_EQ(lists.required.size(), 3u);
  ASSERT_EQ(a.issues.size(), 2u);
  EXPECT_EQ(a.issues[0].code, "goal_state_incomplete");
  EXPECT_EQ(a.issues[0].reference, "b");
  EXPECT_EQ(a.issues[1].reference, "c");
  EXPECT_EQ(a.goal_context_complete, false);
  EXPECT_EQ(a.status, "CONTEXT INCOMPLETE");

  a = complete_assessment();
  // The issue is filed under recent_delta and is enough by itself to turn the complete flag off.
  add_recent_delta_issue(a, "W-1", "why");
  EXPECT_EQ(a.issues[0],
            (assessment::CompletenessIssue{"recent_delta", "scoped_delta_incomplete", "W-1", "why"}));
  EXPECT_FALSE(a.complete);
}

TEST(ChunkCatalogue, DependencyDecisionAndEvidenceRows) {
  assessment::DependencyResolution r;
  // A required edge whose target cannot be seen is known only by its edge id and by the item that
  // declared it, so the chunk key is built from the edge id.
  r.unavailable_dependencies = {{.edge_id = "01ARZ3NDEKTSV4RRFFQ69G5FB1", .from_work_key = "W-1"}};
  assessment::DependencyView blocked;
  blocked.meta = {.id = "01ARZ3NDEKTSV4RRFFQ69G5FB2", .external_key = "W-2", .revision = 4, .source_ref = {}};
  blocked.title = "Schema";
  blocked.status = core::WorkStatus::Blocked;
  blocked.raw_status = "waiting";
  blocked.next_action = "ask";
  blocked.blocker = "review";
  blocked.freshness = core::SourceFreshness::Stale;
  r.unresolved_dependencies = {blocked};
  // The copy keeps the blocker, the next action and the stale freshness of W-2. Its optional row
  // shows none of them, which proves that a resolved dependency is cut down to title and status.
  assessment::DependencyView done = blocked;
  done.meta.external_key = "W-3";
  done.status = core::WorkStatus::Completed;
  done.raw_status = "done";
  r.resolved_dependencies = {done};
  r.missing_dependencies = {"W-9"};
  assessment::DecisionView decision;
  decision.meta = {
      .id = "01ARZ3NDEKTSV4RRFFQ69G5FB3", .external_key = "D-1", .revision = 2, .source_ref = {}};
  decision.title = "Use SQLite";
  decision.status = core::DecisionStatus::Accepted;
  decision.raw_status = "accepted";
  decision.affected_keys = {"W-1"};
  decision.paths = {"src/db"};
  decision.statement = "One file.";
  r.accepted_decisions = {decision};

  ChunkLists lists;
  // Three functions append to the same lists, so the required rows are, in order: the unavailable
  // edge, the unresolved dependency, the dependency counts, the decision and the evidence gaps.
  ASSERT_TRUE(add_dependency_chunks(lists, r));
  ASSERT_TRUE(add_decision_chunks(lists, r));
  add_evidence_chunks(lists, r);
  ASSERT_EQ(lists.required.size(), 5u);
  EXPECT_EQ(lists.required[0].key, "unavailable-dependency:01ARZ3NDEKTSV4RRFFQ69G5FB1");
  EXPECT_EQ(
      lists.required[0].text,
      "Required dependency 01ARZ3NDEKTSV4RRFFQ69G5FB1 declared by W-1 is unavailable in this workstream. "
      "Obtain an authorized delivery; do not treat it as satisfied.");
  EXPECT_EQ(lists.required[1].key, "required:W-2");
  EXPECT_EQ(
      lists.required[1].text,
      "Schema\nStatus: \"blocked\" (raw \"waiting\")\nFreshness: Stale\nBlocker present: true\nBlocker:\n"
      "review\nNext Action:\nask");
  EXPECT_EQ(lists.required[1].entities[0], (budget::EntityRef{"work_item", "01ARZ3NDEKTSV4RRFFQ69G5FB2", 4}));
  // The counts come from W-2 unresolved, W-3 resolved and W-9 missing. The unavailable edge is in
  // none of them; it has its own row at index 0.
  EXPECT_EQ(lists.required[2].text,
            "Required dependencies: 1 unresolved, 1 resolved; 1 missing, 0 cycle members.");
  EXPECT_EQ(lists.required[3].text,
            "Use SQLite\nStatus: \"accepted\" (raw \"accepted\")\nAffected work: [\"W-1\"]\nPaths: "
            "[\"src/db\"]\nDecision:\nOne file.");
  EXPECT_EQ(lists.required[4].key, "evidence-gaps");
  // The evidence-gaps chunk is written even when there is nothing to list, so a reader can tell
  // that no gaps were found from the gaps not having been looked for.
  EXPECT_EQ(lists.required[4].text,
            "No metadata evidence gaps found; verification commands were not executed by compilation.");
  ASSERT_EQ(lists.optional.size(), 1u);
  EXPECT_EQ(lists.optional[0].chunk.text, "Schema\nStatus: \"completed\"\nRaw status: \"done\"");
  EXPECT_EQ(lists.optional[0].priority, 40);

  assessment::EvidenceView evidence;
  evidence.id = "01ARZ3NDEKTSV4RRFFQ69G5FB4";
  evidence.external_key = "E-1";
  evidence.summary = "tests pass";
  evidence.level = core::EvidenceLevel::LocallyVerified;
  evidence.currency = core::query::EvidenceCurrency::Historical;
  evidence.locator = "ci.log";
  evidence.scope = {"a", "b"};
  evidence.revision = 8;
  r.evidence = {evidence};
  r.evidence_gaps = {{.code = "c1", .reference = "E-2", .reason = "old"},
                     {.code = "c2", .reference = "E-3", .reason = "gone"}};
  // New lists, so that the evidence rows start at index 0 and the earlier rows cannot be mistaken
  // for them.
  ChunkLists ev;
  add_evidence_chunks(ev, r);
  ASSERT_EQ(ev.optional.size(), 1u);
  EXPECT_EQ(ev.optional[0].chunk.text,
            "tests pass\nLevel: LocallyVerified; currency: Historical\nReport: ci.log\nSource SHA: "
            "unknown\nScope: a, b");
  EXPECT_EQ(ev.optional[0].priority, 55);
  EXPECT_EQ(ev.optional[0].recency, 8u);
  // When there are gaps, the list of them takes the place of the sentence that none were found.
  EXPECT_EQ(ev.required[0].text, "c1 [E-2]: old\nc2 [E-3]: gone");
}

// Only the id, the importance and the revision vary, because these decide where an event's row
// goes, its key and its recency.
delta::ImportantEvent important(std::string id, std::string importance, uint64_t revision) {
  delta::ImportantEvent event;
  event.event = {.id = std::move(id), .project_revision = revision, .created_at = 0};
  event.event_type = "claim";
  event.importance = std::move(importance);
  event.summary = "s";
  return event;
}

TEST(ChunkCatalogue, DeltaRows) {
  delta::WorkDelta d;
  d.after_revision = 10;
  d.baseline_origin = "checkpoint";
  d.checkpoint_id = "01ARZ3NDEKTSV4RRFFQ69G5FC0";
  d.events.project_revision = 20;
  d.events.important_event_count = 3;
  // Of three important events one is left out by the limit, which fits the two listed below. The
  // source change further down follows the same sum: two identities changed, one omitted, one
  // listed.
  d.events.omitted_important_events = 1;
  d.events.important_events = {important("01ARZ3NDEKTSV4RRFFQ69G5FC1", "critical", 15),
                               important("01ARZ3NDEKTSV4RRFFQ69G5FC2", "high", 14)};
  d.events.process_history = {
      {.event_type = "claim", .importance = "high", .before_or_at_baseline = 2, .after_baseline = 3}};
  delta::DeltaSourceChange change;
  change.source_id = "01ARZ3NDEKTSV4RRFFQ69G5FC3";
  change.event_count = 2;
  change.latest_operation = "refresh";
  change.first_event = {.id = "E1", .project_revision = 11, .created_at = 0};
  change.last_event = {.id = "E2", .project_revision = 12, .created_at = 0};
  change.changed_entity_count = 2;
  change.omitted_entities = 1;
  change.changed_entities = {{.kind = "work_item",
                              .id = "01ARZ3NDEKTSV4RRFFQ69G5FC4",
                              .external_key = "W-1",
                              .latest_action = "update",
                              .before_revision = 3,
                              .after_revision = std::nullopt,
                              .occurrences = 2,
                              .first_event = change.first_event,
                              .last_event = change.last_event}};
  d.events.source_changes = {change};
  d.gaps = {"gap one", "gap two"};

  store::sessions::CheckpointRecord checkpoint;
  checkpoint.id = *d.checkpoint_id;
  checkpoint.context_hash = "h";
  checkpoint.next_action = "next";
  checkpoint.open_loops = {"x", "y"};
  checkpoint.digest = "digest";
  checkpoint.revision = 1;

  ChunkLists missing;
  // The delta names a checkpoint but no record is passed along. That is an error and not a row
  // quietly left out.
  EXPECT_EQ(add_delta_chunks(missing, {.delta = d}).error().kind, core::ErrorKind::NotFound);

  ChunkLists lists;
  // Twelve fillers show that gap keys are numbered by the length of the required list at that
  // moment. Baseline, checkpoint, source and event take indexes 12 to 15, so the two gaps become
  // delta-gap:16 and delta-gap:17.
  for (int i = 0; i < 12; ++i) lists.add_required(make_chunk("x", budget::ChunkSection::Work, ""));
  ASSERT_TRUE(add_delta_chunks(
      lists, {.delta = d, .checkpoint = &checkpoint, .scoped = false, .snapshot_revision = 20}));
  std::vector<std::string> keys;
  for (size_t i = 12; i < lists.required.size(); ++i) keys.push_back(lists.required[i].key);
  // The critical event is required, while the high one is found among the optional chunks below.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"delta-baseline", "checkpoint", "source:01ARZ3NDEKTSV4RRFFQ69G5FC3",
                                      "event:01ARZ3NDEKTSV4RRFFQ69G5FC1", "delta-gap:16", "delta-gap:17"}));
  EXPECT_EQ(
      lists.required[12].text,
      "After project revision 10 (checkpoint) through 20. Checkpoint: 01ARZ3NDEKTSV4RRFFQ69G5FC0. Important "
      "events: 3; omitted by event limit: 1.");
  EXPECT_EQ(lists.required[13].text,
            "Checkpoint context hash: h\nCheckpoint Next Action:\nnext\nCheckpoint Open Loops:\nx\ny");
  EXPECT_EQ(
      lists.required[14].text,
      "2 source events; latest refresh. Before known: false\nBefore: null\nAfter: null\nChanged identities: "
      "2; omitted identities: 1; legacy events without entity history: 0.\nHistory events: E1 .. E2 "
      "(r11..r12)");
  EXPECT_EQ(lists.required[15].text, "critical claim at r15: s");

  ASSERT_EQ(lists.optional.size(), 4u);
  EXPECT_EQ(lists.optional[0].chunk.key, "checkpoint-digest");
  EXPECT_EQ(lists.optional[1].chunk.key, "change:01ARZ3NDEKTSV4RRFFQ69G5FC3:01ARZ3NDEKTSV4RRFFQ69G5FC4");
  EXPECT_EQ(lists.optional[1].chunk.text, "work_item W-1: update 3 -> none, 2 changes; event E2");
  // The change has no revision after it, so the entity is cited at the one before, 3. The text
  // shows the same gap as none.
  EXPECT_EQ(lists.optional[1].chunk.entities[0],
            (budget::EntityRef{"delta:work_item", "01ARZ3NDEKTSV4RRFFQ69G5FC4", 3}));
  EXPECT_EQ(lists.optional[2].chunk.key, "event:01ARZ3NDEKTSV4RRFFQ69G5FC2");
  EXPECT_EQ(lists.optional[2].priority, 30);
  // An event's recency is the project revision at which it happened, here 14.
  EXPECT_EQ(lists.optional[2].recency, 14u);
  EXPECT_EQ(lists.optional[3].chunk.text, "claim high: 2 at/before baseline, 3 after");
  EXPECT_EQ(lists.optional[3].recency, 20u);

  ASSERT_EQ(lists.omitted.size(), 2u);
  EXPECT_EQ(lists.omitted[0].kind, "source_entity_changes");
  // The reference names the baseline revision, which gives a reader the point from which to page
  // through the events that were cut.
  EXPECT_EQ(lists.omitted[1], (OmittedRef{.reference = "after_revision:10",
                                          .kind = "important_events",
                                          .reason = "delta event limit; drill down through event history",
                                          .count = 1}));

  ChunkLists scoped;
  // Without a checkpoint id a null checkpoint is accepted, and the baseline line then says that
  // there is none.
  d.checkpoint_id.reset();
  ASSERT_TRUE(
      add_delta_chunks(scoped, {.delta = d, .checkpoint = nullptr, .scoped = true, .snapshot_revision = 20}));
  EXPECT_EQ(
      scoped.required[0].text,
      "Scoped changes after revision 10 (checkpoint). Checkpoint: none. Important events: 3; omitted by "
      "event limit: 1.");
  // Inside a workstream boundary the source row gives counts only; it names neither the operation
  // nor the history events that the unscoped row shows.
  EXPECT_EQ(scoped.required[1].text,
            "Scoped source changes: 2 identities; 1 details omitted; 0 events lack entity history.");
  EXPECT_EQ(scoped.optional.back().recency, 15u);

  // The change of a source the context does not cite is optional detail under one required line.
  ChunkLists uncited;
  // The set holds an id other than that of the changed source, so the change counts as uncited. In
  // the earlier calls no set was given, and the same change was required.
  const std::set<std::string> cited = {"01ARZ3NDEKTSV4RRFFQ69G5FC9"};
  ASSERT_TRUE(add_delta_chunks(uncited, {.delta = d, .snapshot_revision = 20, .cited = &cited}));
  std::vector<std::string> required_keys;
  for (const auto& c : uncited.required) required_keys.push_back(c.key);
  // The gap numbers follow the shorter list: three rows come before them, hence 3 and 4 instead of
  // 16 and 17.
  EXPECT_EQ(required_keys,
            (std::vector<std::string>{"delta-baseline", "other-source-changes",
                                      "event:01ARZ3NDEKTSV4RRFFQ69G5FC1", "delta-gap:3", "delta-gap:4"}));
  EXPECT_EQ(uncited.required[1].text,
            "1 sources this work does not cite changed too (2 source events); their lines are optional here, "
            "and kiv source changes lists them.");
  EXPECT_EQ(uncited.optional[0].chunk.key, "source:01ARZ3NDEKTSV4RRFFQ69G5FC3");
  EXPECT_EQ(uncited.optional[0].priority, 34);
  // The recency of a source row is the revision of its last event, 12, and not that of its first,
  // 11.
  EXPECT_EQ(uncited.optional[0].recency, 12u);
}

// A source that did not exist at the baseline is not a change to replay: its state is the one the
// Sources lines give. The first projections read as one line; a change of a source that existed, or
// of one retired since, keeps its rows.
TEST(ChunkCatalogue, FirstProjectionsAfterTheBaselineReadAsOneLine) {
  auto state = [](std::string id, bool active) {
    store::records::SourceState s;
    s.id = std::move(id);
    s.locator = "file:///p/docs/adr/" + s.id + ".md";
    s.revision = 1;
    s.fingerprint = "sha256:00";
    s.freshness = core::SourceFreshness::Fresh;
    s.active = active;
    return s;
  };
  // before_known and existed are separate on purpose. Known without a before state means that the
  // source was not there at the baseline; not known means that nobody can tell, and such a change
  // must not be folded away.
  auto change = [&](std::string id, bool before_known, bool existed, bool active, uint64_t first,
                    uint64_t last) {
    delta::DeltaSourceChange c;
    c.source_id = id;
    c.event_count = 3;
    c.latest_operation = "source.projected";
    c.first_event = {.id = "F" + id, .project_revision = first, .created_at = 0};
    c.last_event = {.id = "L" + id, .project_revision = last, .created_at = 0};
    c.before_known = before_known;
    if (existed) c.before = state(id, true);
    c.after = state(id, active);
    c.changed_entity_count = 2;
    c.changed_entities = {{.kind = "decisions",
                           .id = "E" + id,
                           .external_key = "file:///p/docs/adr/" + id + ".md",
                           .latest_action = "added",
                           .before_revision = std::nullopt,
                           .after_revision = 1,
                           .occurrences = 1,
                           .first_event = c.first_event,
                           .last_event = c.last_event}};
    return c;
  };
  delta::WorkDelta d;
  d.after_revision = 0;
  d.baseline_origin = "project_start";
  d.events.project_revision = 40;
  // S1 and S2 are first projections and get folded. S3 existed at the baseline, the earlier state
  // of S4 is unknown and S5 is no longer active, so these three keep their rows.
  d.events.source_changes = {change("S1", true, false, true, 1, 3), change("S2", true, false, true, 4, 9),
                             change("S3", true, true, true, 10, 12), change("S4", false, false, true, 13, 15),
                             change("S5", true, false, false, 16, 18)};
  ChunkLists lists;
  ASSERT_TRUE(add_delta_chunks(lists, {.delta = d, .snapshot_revision = 40}));
  std::vector<std::string> required;
  for (const auto& c : lists.required) required.push_back(c.key);
  EXPECT_EQ(required, (std::vector<std::string>{"delta-baseline", "source:S3", "source:S4", "source:S5",
                                                "first-projections"}));
  // The sums cover S1 and S2 only: twice 3 events make 6, twice 2 entities make 4, and the range
  // runs from the first event of S1 at r1 to the last of S2 at r9.
  EXPECT_EQ(
      lists.required.back().text,
      "First projections after revision 0: 2 sources (6 source events, r1..r9; 4 entities). What a source "
      "held when first projected is current state, not a change: the cited sources stand under Sources, "
      "and kiv source changes --after-revision 0 lists each receipt.");
  std::vector<std::string> optional;
  for (const auto& c : lists.optional) optional.push_back(c.chunk.key);
  // The folded sources lose their optional detail rows as well, so nothing is left for S1 and S2.
  EXPECT_EQ(optional, (std::vector<std::string>{"change:S3:ES3", "change:S4:ES4", "change:S5:ES5"}));

  // Inside a workstream boundary every change keeps its scoped rows.
  ChunkLists scoped;
  ASSERT_TRUE(add_delta_chunks(scoped, {.delta = d, .scoped = true, .snapshot_revision = 40}));
  // Six is the baseline row plus one row for each of the five changes; nothing was folded, not
  // even S1 and S2.
  EXPECT_EQ(scoped.required.size(), 6u);
}

TEST(ChunkCatalogue, CompletenessShowsEachIssueOnce) {
  auto a = complete_assessment();
  add_completeness_issue(a, "z", "c", "r", "why");
  add_completeness_issue(a, "a", "c", "r", "first");
  // An exact repeat of the first issue, which must not show up a second time in the list or in the
  // text.
  add_completeness_issue(a, "z", "c", "r", "why");
  budget::ContextChunk chunk = completeness_chunk(a);
  EXPECT_EQ(a.issues.size(), 2u);
  EXPECT_EQ(chunk.key, "completeness");
  // The rows are sorted and not in the order of insertion: the issue filed under a comes before
  // the one under z, though it was added later. That first field is not printed, so the two rows
  // differ only in their reason.
  EXPECT_EQ(chunk.text, "CONTEXT INCOMPLETE\nc [r]: first\nc [r]: why\nscope");
}

// Many issues of one kind and reason read as one line; the assessment keeps them all.
TEST(ChunkCatalogue, CompletenessSumsUpManyIssuesOfOneKind) {
  auto a = complete_assessment();
  // Four issues with the same code and reason are folded: the keys are sorted, the first three are
  // named and the rest is counted, giving ADR-1, ADR-2, ADR-3 and 1 more.
  for (std::string key : {"ADR-3", "ADR-1", "ADR-4", "ADR-2"})
    add_completeness_issue(a, "decision_context_complete", "decision_unresolved", key,
                           "decision applicability is not declared");
  // The code is the same but the reason differs, so this issue keeps its own line; folding it in
  // would lose the reason.
  add_completeness_issue(a, "decision_context_complete", "decision_unresolved", "ADR-9", "superseded twice");
  // Three of a kind stay three lines, which puts the point where folding starts at four.
  for (std::string key : {"W-2", "W-1", "W-3"})
    add_completeness_issue(a, "dependencies_complete", "dependency_cycle", key, "cycle");
  budget::ContextChunk chunk = completeness_chunk(a);
  // Folding concerns the text alone; all 4 + 1 + 3 issues remain in the assessment.
  EXPECT_EQ(a.issues.size(), 8u);
  EXPECT_EQ(
      chunk.text,
      "CONTEXT INCOMPLETE\ndecision_unresolved [ADR-1, ADR-2, ADR-3 and 1 more]: decision applicability is "
      "not declared\ndecision_unresolved [ADR-9]: superseded twice\ndependency_cycle [W-1]: "
      "cycle\ndependency_cycle [W-2]: cycle\ndependency_cycle [W-3]: cycle\nscope");
}

}  // namespace
}  // namespace kiv::context::compile
