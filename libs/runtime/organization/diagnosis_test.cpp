/*
 * Runs the diagnosis on small projects built by the OrganizationProject fixture and checks the
 * resulting state, gaps and work keys. Most tests write a ledger as YAML text, take a report and
 * compare the gap codes as an ordered list, so they also pin the order in which the diagnosis
 * performs its steps. The table tests change one property of a sound goal or item at a time.
 * Others step in between writing and diagnosing, by marking a source stale, starting a session or
 * passing an empty readiness listing.
 */
#include "runtime/organization/diagnosis.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/organization/organization_texts.hpp"
#include "runtime/testing/organization_lists.hpp"
#include "runtime/testing/organization_project.hpp"
#include "store/sources/project_registration.hpp"
#include "store/sources/source_transitions.hpp"

namespace kiv::runtime::organization {
namespace {

using Strings = std::vector<std::string>;
using testing::action_ids;
using testing::gap_codes;

// Declared through its active status and summary. The text ends with a newline, so further goals
// or a work_items block can be appended directly.
constexpr std::string_view kGoal = "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\n";

// A well-formed open item of the goal.
std::string open_item(std::string_view key, std::string_view status = "ready") {
  // Doubled braces are literal braces to fmt. The item has all that the structure check asks for
  // under the minimal profile, but no milestone, which the standard profile would miss.
  return fmt::format(
      "  {}: {{title: Item {}, status: {}, acceptance: [It works], next_action: Build it, goals: "
      "[G-1]}}\n",
      key, key, status);
}

// Within the unnamed namespace this fixture hides the result type of the same name, so the tests
// hold diagnosis results as auto.
class OrganizationDiagnosis : public testing::OrganizationProject {};

// The least a project can be: no sources, no goals, no work. It is still readable, because no
// source is stale, and so ends in NeedsOrganization rather than SourceUnreadable.
TEST_F(OrganizationDiagnosis, EmptyProjectNeedsOrganization) {
  // A project row and nothing else: a manifest always names a source.
  auto created = store::sources::init_project(project.store, project.root(), "demo", "demo");
  ASSERT_TRUE(created) << created.error().display();
  project_id = created->id;
  const OrganizationReport r = report();
  // One gap from each early step, in the order sources, goals, work. The absence of
  // source_unreadable is part of what is checked.
  EXPECT_EQ(gap_codes(r), (Strings{"rules_source_missing", "goal_missing", "ledger_missing"}));
  EXPECT_EQ(action_ids(r), (Strings{"sources", "goals", "work", "recheck"}));
  EXPECT_EQ(r.state, OrganizationState::NeedsOrganization);
  EXPECT_EQ(r.context_profile, "standard");
  EXPECT_FALSE(r.business_execution_ready);
  EXPECT_EQ(r.recheck, (Strings{"kiv", "intake", "inspect", "--json", "--branch", "main"}));
  EXPECT_EQ(r.project_revision, revision());
  EXPECT_EQ(r.completion_basis, texts::kBasisSourceStatus);
  EXPECT_EQ(r.next_action, texts::kNextNeedsOrganization);
}

TEST_F(OrganizationDiagnosis, SourceShaMustBeFullBeforeAnyRead) {
  store::opening::StoreHandle closed;  // any read of it would fail otherwise
  // One digit short, one too many, the right length with a letter that is not hexadecimal, and an
  // empty string. The last shows that a given but empty SHA is refused, not treated as absent.
  for (std::string sha :
       {std::string(39, 'a'), std::string(41, 'a'), std::string(39, 'a') + "g", std::string()}) {
    auto refused = diagnose_organization(closed, {}, std::nullopt, sha, true, {}, {});
    ASSERT_FALSE(refused) << sha;
    EXPECT_EQ(refused.error().kind, core::ErrorKind::InvalidInput);
    EXPECT_EQ(refused.error().text, "source SHA must be a full hash");
  }
}

// The plain good case: two sound items linked to a declared goal under the minimal profile give no
// gaps, and every open item is both candidate and executable.
TEST_F(OrganizationDiagnosis, ReadyWorkIsExecutableAndRecheckCarriesTheSha) {
  write_project(std::string(kGoal) + "work_items:\n" + open_item("W-1") + open_item("W-2"));
  // A real commit id: the report's secret screen must let it through.
  const std::string sha = "3f786850e387550fdab836ed7e6dc881de23001b";
  auto diagnosed = diagnose(sha);
  ASSERT_TRUE(diagnosed) << diagnosed.error().display();
  const OrganizationReport& r = diagnosed->report;
  EXPECT_EQ(r.state, OrganizationState::Ready);
  EXPECT_TRUE(r.business_execution_ready);
  EXPECT_EQ(r.context_profile, "minimal");
  EXPECT_EQ(r.executable_work, (Strings{"W-1", "W-2"}));
  EXPECT_EQ(r.executable_work_total, 2U);
  EXPECT_EQ(diagnosed->executable_keys, (WorkKeySet{"W-1", "W-2"}));
  EXPECT_EQ(diagnosed->candidate_keys, (WorkKeySet{"W-1", "W-2"}));
  EXPECT_EQ(gap_codes(r), Strings{});
  EXPECT_EQ(r.actions.size(), 0U);
  EXPECT_EQ(r.recheck,
            (Strings{"kiv", "intake", "inspect", "--json", "--branch", "main", "--source-sha", sha}));
  EXPECT_EQ(r.source_sha, sha);
  // An id of 64 hexadecimal digits, the SHA-256 form, is accepted like the 40-digit one.
  auto sha256_commit = diagnose("a3c5e0f1b2d4968877665544332211ffeeddccbbaa99887766554433221100ab");
  EXPECT_TRUE(sha256_commit) << sha256_commit.error().display();
  // Still reads the first report. The basis follows from the given SHA and the lack of an ordinary
  // work policy; no completed item is needed for it.
  EXPECT_EQ(r.completion_basis, texts::kBasisVerified);
  ASSERT_EQ(r.goals.size(), 1U);
  EXPECT_TRUE(r.goals[0].source_declared);
  ASSERT_EQ(r.sources.size(), 1U);
  EXPECT_EQ(r.sources[0]["freshness"], "fresh");
  EXPECT_EQ(r.sources[0]["domain"], "ledger");
}

TEST_F(OrganizationDiagnosis, StaleSourceMakesTheProjectUnreadable) {
  write_project(std::string(kGoal) + "work_items:\n" + open_item("W-1"));
  auto sources = store::sources::list_active_sources(project.store, project_id);
  ASSERT_TRUE(sources && sources->size() == 1);
  // Changes the stored row after the ledger was read, so goals and items are still there and only
  // the freshness differs.
  ASSERT_TRUE(
      store::sources::set_source_freshness(project.store, sources->front(), core::SourceFreshness::Stale));
  const OrganizationReport r = report();
  EXPECT_EQ(r.state, OrganizationState::SourceUnreadable);
  // Only the first gap is compared, because more follow: a goal from a stale source is no longer
  // declared, which also leaves the work link unresolved.
  EXPECT_EQ(gap_codes(r).front(), "source_unreadable");
  EXPECT_EQ(r.executable_work_total, 0U);
  EXPECT_FALSE(r.business_execution_ready);

  // An incomplete refresh tells the same, whatever the sources' rows say.
  write_project(std::string(kGoal) + "work_items:\n" + open_item("W-1"));
  auto incomplete = diagnose({}, {}, false);
  ASSERT_TRUE(incomplete) << incomplete.error().display();
  EXPECT_EQ(incomplete->report.state, OrganizationState::SourceUnreadable);
  // Here the source itself is fresh, so the goal stays declared and the failed refresh is the
  // single gap.
  EXPECT_EQ(gap_codes(incomplete->report), Strings{"source_unreadable"});
}

// Each case puts the same ready item on a differently written G-1, so any gap comes from the goal.
TEST_F(OrganizationDiagnosis, GoalsMustBeSourceDeclared) {
  struct Case {
    const char* name;
    std::string goals;
    Strings gaps;
  };
  // An undeclared goal costs two gaps, its own and that of the link to it. A finished or closed
  // goal raises none of its own, so the link gap stands alone. "Confirmed" and "Completed" are
  // capitalized to cover the comparison without case.
  const Case cases[] = {
      {"declared by summary", std::string(kGoal), {}},
      {"declared by success criteria",
       "goals:\n  G-1: {title: Ship, status: Confirmed, success_criteria: [Out]}\n",
       {}},
      {"draft",
       "goals:\n  G-1: {title: Ship, status: draft, summary: Ship it}\n",
       {"goal_unconfirmed", "work_goal_unresolved"}},
      {"no summary or criteria",
       "goals:\n  G-1: {title: Ship, status: active}\n",
       {"goal_unconfirmed", "work_goal_unresolved"}},
      {"finished goal of open work",
       "goals:\n  G-1: {title: Ship, status: Completed, summary: Ship it}\n",
       {"work_goal_unresolved"}},
      {"closed goal",
       "goals:\n  G-1: {title: Ship, status: retired, summary: Ship it}\n",
       {"work_goal_unresolved"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_project(c.goals + "work_items:\n" + open_item("W-1"));
    const OrganizationReport r = report();
    EXPECT_EQ(gap_codes(r), c.gaps);
    EXPECT_EQ(r.goal_total, 1U);
    // A single bad goal link stops W-1 from being a candidate, and with no other open work the
    // project needs organization.
    EXPECT_EQ(r.state, c.gaps.empty() ? OrganizationState::Ready : OrganizationState::NeedsOrganization);
  }
}

// G-2 is complete and active but comes from a supporting ledger. It is neither counted nor listed,
// and having no work of its own causes no goal_work_missing gap, though its source does appear
// among the sources.
TEST_F(OrganizationDiagnosis, GoalsOfSupportingSourcesAreNotPrimary) {
  project.write("other.yaml", "goals:\n  G-2: {title: Side, status: active, summary: Side goal}\n");
  write_project(std::string(kGoal) + "work_items:\n" + open_item("W-1"), false,
                "\n[[sources]]\ndomain = \"ledger\"\nrole = \"supporting\"\npath = \"other.yaml\"\nadapter = "
                "\"yaml-ledger-v1\"\n");
  const OrganizationReport r = report();
  EXPECT_EQ(r.goal_total, 1U);
  ASSERT_EQ(r.goals.size(), 1U);
  EXPECT_EQ(r.goals[0].key, "G-1");
  EXPECT_EQ(r.goals[0].confirmation_basis, texts::kGoalConfirmationBasis);
  EXPECT_EQ(r.sources.size(), 2U);
  EXPECT_EQ(r.state, OrganizationState::Ready);
}

TEST_F(OrganizationDiagnosis, IntakePlaceholderGoalIsNeverDeclared) {
  // The primary ledger an intake drafted, holding its placeholder goal beside a real one.
  project.write(".kiv/intake/work.yaml",
                std::string(kGoal) +
                    "  G-0: {title: Establish a verified project baseline, status: active, summary: Intake}\n"
                    "work_items:\n" +
                    open_item("W-1"));
  // The manifest makes the file under .kiv/intake/ the primary ledger. The path matters, since the
  // placeholder title counts against a goal only there.
  project.write(
      ".kiv/project.toml",
      "[project]\nname = \"demo\"\ncontext_profile = \"minimal\"\n\n[[sources]]\ndomain = "
      "\"ledger\"\nrole = \"primary\"\npath = \".kiv/intake/work.yaml\"\nadapter = \"yaml-ledger-v1\"\n");
  refresh();
  const OrganizationReport r = report();
  EXPECT_EQ(r.goal_total, 2U);
  ASSERT_FALSE(r.gaps.empty());
  // G-0 has an active status and a summary, so path and title alone make it unconfirmed. It comes
  // first because goals are walked in key order.
  EXPECT_EQ(r.gaps[0].code, "goal_unconfirmed");
  EXPECT_EQ(r.gaps[0].target, "G-0");
  EXPECT_EQ(r.gaps[0].detail, texts::kGoalUnconfirmedDetail);
  EXPECT_EQ(r.gaps[0].action, "goals");
}

// Each case spoils one aspect of a single item and expects its gaps in order, with the exact
// detail text.
TEST_F(OrganizationDiagnosis, WorkStructureGapsNameWhatIsMissing) {
  struct Case {
    const char* name;
    std::string item;
    Strings gaps;
    std::string detail;
  };
  // For the items without a usable goal link, goal_work_missing comes first, because goals are
  // checked for work before any item is examined. The unknown key G-9 resembles no goal, so the
  // hint falls back to the declared keys and names G-1.
  const Case cases[] = {
      {"no acceptance or next action",
       "  W-1: {title: One, status: ready, goals: [G-1]}\n",
       {"work_structure_incomplete"},
       "Missing or invalid: nonempty unique acceptance, next_action"},
      // Readiness adds its own finding on the status.
      {"unknown status",
       "  W-1: {title: One, status: whatever, acceptance: [A], next_action: Go, goals: [G-1]}\n",
       {"work_status_unmapped", "work_structure_incomplete", "unknown_status"},
       "source status is whatever"},
      {"no goal",
       "  W-1: {title: One, status: ready, acceptance: [A], next_action: Go}\n",
       {"goal_work_missing", "work_goal_missing"},
       std::string(texts::kWorkGoalMissingDetail)},
      {"unknown goal",
       "  W-1: {title: One, status: ready, acceptance: [A], next_action: Go, goals: [G-9]}\n",
       {"goal_work_missing", "work_goal_unresolved"},
       "Goal G-9 is missing, non-primary, unconfirmed or already finished while this work remains open. "
       "Write the goal's exact key, e.g. goal: \"G-1\"."},
      {"intake",
       "  W-1: {title: One, kind: intake, status: ready, acceptance: [A], next_action: Go, goals: [G-1]}\n",
       {"intake_work_only", "business_work_missing"},
       std::string(texts::kIntakeWorkOnlyDetail)},
      {"unknown milestone",
       "  W-1: {title: One, status: ready, milestone: M-9, acceptance: [A], next_action: Go, goals: [G-1]}\n",
       {"plan_reference_unresolved"},
       "Declared milestone M-9 is missing or stale; reuse its actual plan source or correct the reference."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_project(std::string(kGoal) + "work_items:\n" + c.item);
    const OrganizationReport r = report();
    EXPECT_EQ(gap_codes(r), c.gaps);
    ASSERT_FALSE(r.gaps.empty());
    // The gap about the item is normally the last one. The intake case ends with a gap about the
    // whole project, so there the first is taken.
    const OrganizationGap& last = c.gaps.back() == "business_work_missing" ? r.gaps.front() : r.gaps.back();
    EXPECT_EQ(last.detail, c.detail);
    EXPECT_EQ(last.target, "W-1");
    ASSERT_EQ(last.source_refs.size(), 1U);
    EXPECT_TRUE(last.source_refs[0].locator.ends_with("/work.yaml"));
    EXPECT_EQ(r.executable_work_total, 0U);
    // These flaws rule out candidacy itself, unlike readiness blockers, which leave an item a
    // candidate.
    EXPECT_TRUE(diagnose()->candidate_keys.empty());
    EXPECT_EQ(r.state, OrganizationState::NeedsOrganization);
  }
}

TEST_F(OrganizationDiagnosis, StandardProfileNeedsRulesAndMilestones) {
  // The two items differ in the milestone: W-1 names the existing M-1 and raises no gap, while W-2
  // has none, which the standard profile does not accept.
  write_project(
      "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nmilestones:\n  M-1: {title: First, "
      "status: active}\nwork_items:\n  W-1: {title: One, status: ready, milestone: M-1, acceptance: [A], "
      "next_action: Go, goals: [G-1]}\n" +
          open_item("W-2"),
      true);
  const OrganizationReport r = report();
  EXPECT_EQ(r.context_profile, "standard");
  ASSERT_EQ(r.gaps.size(), 2U);
  EXPECT_EQ(r.gaps[0].code, "rules_source_missing");
  EXPECT_EQ(r.gaps[1].code, "work_structure_incomplete");
  EXPECT_EQ(r.gaps[1].target, "W-2");
  EXPECT_EQ(r.gaps[1].detail, "Missing or invalid: milestone (standard context profile)");
  // Without the rules source the baseline does not hold: nothing is executable.
  EXPECT_EQ(r.executable_work_total, 0U);
  EXPECT_EQ(r.state, OrganizationState::NeedsOrganization);
}

// Both items are claimed, but the claim counts as a blocker only for W-2, whose status draft is
// not among those that excuse it.
TEST_F(OrganizationDiagnosis, ClaimsBlockOnlyWorkNotUnderWay) {
  write_project(std::string(kGoal) + "work_items:\n" + open_item("W-1") + open_item("W-2"));
  start_session("W-1", true);
  start_session("W-2", true);
  // The sessions are started while both items are ready, and the ledger is then rewritten with the
  // statuses under test.
  write_project(std::string(kGoal) + "work_items:\n" + open_item("W-1", "in_progress") +
                open_item("W-2", "draft"));
  auto diagnosed = diagnose();
  ASSERT_TRUE(diagnosed) << diagnosed.error().display();
  const OrganizationReport& r = diagnosed->report;
  EXPECT_EQ(r.executable_work, Strings{"W-1"});
  Strings w2;
  for (const OrganizationGap& gap : r.gaps) {
    EXPECT_EQ(gap.target, "W-2");
    EXPECT_EQ(gap.action, "dependencies");
    w2.push_back(gap.code);
  }
  // Looks for the claim among the gaps of W-2 rather than comparing the whole list, so further
  // blockers of a draft item do not matter here.
  EXPECT_NE(std::ranges::find(w2, "active_claim"), w2.end());
  // W-2 is blocked yet still a candidate, and W-1 alone is enough for the state Ready.
  EXPECT_EQ(diagnosed->candidate_keys, (WorkKeySet{"W-1", "W-2"}));
  EXPECT_EQ(r.state, OrganizationState::Ready);
}

// An empty listing has no entry for W-1. The item passes the organization checks and becomes a
// candidate, but is not executable, and no gap is recorded; this is how Blocked arises without a
// single gap.
TEST_F(OrganizationDiagnosis, CandidateWithoutReadinessIsBlocked) {
  write_project(std::string(kGoal) + "work_items:\n" + open_item("W-1"));
  auto diagnosed = diagnose_with(store::work::WorkListing{});
  ASSERT_TRUE(diagnosed) << diagnosed.error().display();
  EXPECT_EQ(diagnosed->report.state, OrganizationState::Blocked);
  EXPECT_EQ(diagnosed->report.gap_total, 0U);
  EXPECT_EQ(diagnosed->candidate_keys, WorkKeySet{"W-1"});
  EXPECT_TRUE(diagnosed->executable_keys.empty());
  EXPECT_EQ(diagnosed->report.next_action, texts::kNextBlocked);
}

TEST_F(OrganizationDiagnosis, ClosedLedgersAreNotCompletedProjects) {
  struct Case {
    const char* name;
    std::string items;
    OrganizationState state;
    Strings gaps;
  };
  // In the first case cancelled items give G-1 no support, yet the state is
  // ClosedWithoutCompletion, as that rule comes before the goal flag. In the second the cancelled
  // required item outweighs the completed one. Without a source SHA a completed item is left
  // unchecked, which gives AwaitingVerification.
  const Case cases[] = {
      {"all cancelled",
       "  W-1: {title: One, status: cancelled, acceptance: [A], goals: [G-1]}\n"
       "  W-2: {title: Two, status: cancelled, acceptance: [A], goals: [G-1]}\n",
       OrganizationState::ClosedWithoutCompletion,
       {"goal_work_missing"}},
      {"a required item cancelled",
       "  W-1: {title: One, status: completed, acceptance: [A], goals: [G-1]}\n"
       "  W-2: {title: Two, status: cancelled, required: true, acceptance: [A], goals: [G-1]}\n",
       OrganizationState::ClosedWithoutCompletion,
       {"completion_not_checked"}},
      {"completed without a source SHA",
       "  W-1: {title: One, status: completed, acceptance: [A], goals: [G-1]}\n",
       OrganizationState::AwaitingVerification,
       {"completion_not_checked"}},
      {"only intake work, open",
       "  W-1: {title: One, kind: intake, status: ready, acceptance: [A], next_action: Go, goals: [G-1]}\n",
       OrganizationState::NeedsOrganization,
       {"intake_work_only", "business_work_missing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_project(std::string(kGoal) + "work_items:\n" + c.items);
    const OrganizationReport r = report();
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(gap_codes(r), c.gaps);
  }
}

// One item of each kind. W-2 and W-3 lack a next action but raise no gap, because cancelled and
// archived items are counted and then left alone.
TEST_F(OrganizationDiagnosis, ArchivedAndCancelledWorkIsCountedApart) {
  write_project(std::string(kGoal) + "work_items:\n" + open_item("W-1") +
                "  W-2: {title: Two, status: cancelled, acceptance: [A], goals: [G-1]}\n"
                "  W-3: {title: Three, status: ready, archived: true, acceptance: [A], goals: [G-1]}\n"
                "  W-4: {title: Four, status: completed, acceptance: [A], goals: [G-1]}\n");
  const OrganizationReport r = report();
  EXPECT_EQ(r.source_cancelled, 1U);
  EXPECT_EQ(r.source_archived, 1U);
  EXPECT_EQ(r.source_completed, 1U);
  EXPECT_EQ(r.completion_not_checked, 1U);
  // The single gap is that of the completed W-4, and it counts in both totals. W-1 is still open
  // and executable, so the project is Ready despite it.
  EXPECT_EQ(r.historical_gap_total, 1U);
  EXPECT_EQ(r.gap_total, 1U);
  EXPECT_EQ(r.state, OrganizationState::Ready);
}

// Calls diagnose_organization() directly, so that project record, items and readiness can be read
// before the project changes.
TEST_F(OrganizationDiagnosis, WriteDuringTheDiagnosisIsARevisionConflict) {
  write_project(std::string(kGoal) + "work_items:\n" + open_item("W-1"));
  auto before = store::sources::find_project_by_id(project.store, project_id);
  ASSERT_TRUE(before);
  auto items = store::work::list_work_items(project.store, project_id);
  ASSERT_TRUE(items);
  const store::work::WorkListing listing = readiness();
  // Moves the stored revision past the one in `before`. The inputs are sound in themselves, so the
  // refusal comes from the comparison at the end of the diagnosis.
  start_session("W-1");  // another writer moves the project on
  auto refused =
      diagnose_organization(project.store, *before, std::nullopt, std::nullopt, true, *items, listing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::RevisionConflict);
}

}  // namespace
}  // namespace kiv::runtime::organization
