/*
 * Checks the guidance builders and the text form without opening a store: each test passes in an
 * error message or hand-made gaps and looks at the report that comes back. The refusals are
 * written out as literal sentences because the builders search them for marker words, so a change
 * to those words in the store code shows up here as a wrong next action. Two tests pin the printed
 * layout, one for a small report in full and one for a report large enough to be cut.
 */
#include "runtime/organization/intake_guidance.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/organization/organization_texts.hpp"
#include "runtime/testing/organization_lists.hpp"

namespace kiv::runtime::organization {
namespace {

using core::Json;
using testing::action_ids;
using testing::gap_codes;

TEST(IntakeGuidanceTest, UnopenedProjectReportsItsStateAndTheOpeningError) {
  struct Case {
    bool unreadable;
    OrganizationState state;
    std::string_view code;
  };
  const Case cases[] = {
      {false, OrganizationState::NotInitialized, "not_initialized"},
      {true, OrganizationState::SourceUnreadable, "source_unreadable"},
  };
  for (const Case& c : cases) {
    // The message is passed on unchanged into the gap's detail, whichever state is chosen.
    OrganizationReport report = build_inventory_preview_actions(c.unreadable, "cannot open .kiv/state.db");
    EXPECT_EQ(report.state, c.state);
    ASSERT_EQ(report.gaps.size(), 1U);
    EXPECT_EQ(report.gaps[0].code, c.code);
    EXPECT_EQ(report.gaps[0].target, "project");
    EXPECT_EQ(report.gaps[0].detail, "cannot open .kiv/state.db");
    EXPECT_EQ(report.gaps[0].action, "sources");
    // The gap names only sources; recheck is there because finish_report adds it to the list.
    EXPECT_EQ(action_ids(report), (std::vector<std::string>{"sources", "recheck"}));
    // This builder sets no next action of its own, so the general one for the state must come
    // through.
    EXPECT_EQ(report.next_action, state_next_action(c.state));
    // No store was read, so there is no revision to report.
    EXPECT_FALSE(report.project_revision.has_value());
    EXPECT_EQ(report.recheck, (std::vector<std::string>{"kiv", "intake", "inspect", "--json"}));
  }
}

// A store recorded for another folder is readable: its guidance follows the
// refusal, which names the rebind, and never sends the reader to repair the store.
TEST(IntakeGuidanceTest, AStoreOfAnotherFolderFollowsItsRefusal) {
  // This refusal must not contain kLiveCopyWords, or the builder would take the moved folder for a
  // copy.
  const std::string refusal =
      "storage error: project key k is recorded for root /a, not for this root /b; that folder no longer "
      "holds "
      "this project, so the project folder was moved or renamed: run kiv doctor repair rebind-root --id X "
      "--expected-revision 3 --reason \"folder moved\" to rebind this store to this root";
  const OrganizationReport report = build_recorded_elsewhere_report(refusal);
  ASSERT_EQ(report.gaps.size(), 1U);
  EXPECT_EQ(report.gaps[0].code, "project_recorded_elsewhere");
  EXPECT_EQ(report.gaps[0].detail, refusal);
  EXPECT_EQ(action_ids(report), (std::vector<std::string>{"rebind", "recheck"}));
  EXPECT_EQ(report.next_action, texts::kNextRecordedElsewhere);
  // The refusal is printed as the gap's detail, so the command it names reaches the reader without
  // the builder knowing it.
  const std::string text = render_organization_text(report);
  EXPECT_NE(text.find("kiv doctor repair rebind-root"), std::string::npos);
  EXPECT_EQ(text.find("--database-only"), std::string::npos) << text;
  // The state's name alone would blame the sources: the text says after it what stands.
  EXPECT_TRUE(
      text.starts_with("Project organization: SourceUnreadable (the store records this project for "
                       "another folder; the sources are readable)\n"))
      << text;

  // A copy of a folder that keeps its store is no moved folder: its next action is the copy's own.
  const std::string copy =
      "storage error: project key k is recorded for root /a, not for this root /b; that folder still holds "
      "its "
      "own store of this project, so this store is a copy that belongs to it: work in /a, or give this "
      "folder "
      "a store of its own (move .kiv/state.db aside, then run kiv init --accept)";
  // Both refusals begin alike, up to "not for this root /b", so the choice rests on what is said
  // about the other folder: "no longer holds" against "still holds". Only the next action changes;
  // the rebind action is kept for both.
  const OrganizationReport copied = build_recorded_elsewhere_report(copy);
  EXPECT_EQ(copied.next_action, texts::kNextRecordedCopy);
  EXPECT_EQ(action_ids(copied), (std::vector<std::string>{"rebind", "recheck"}));
}

// A store that cannot be read is the store's trouble: the gap and its action
// name the store, and the next action sends the reader to its diagnosis.
TEST(IntakeGuidanceTest, AnUnreadableStoreNamesTheStoreNotTheSources) {
  const OrganizationReport report =
      build_unreadable_store_report("storage error: database disk image is malformed");
  EXPECT_EQ(report.state, OrganizationState::SourceUnreadable);
  ASSERT_EQ(report.gaps.size(), 1U);
  EXPECT_EQ(report.gaps[0].code, "store_unreadable");
  EXPECT_EQ(report.gaps[0].target, "store");
  EXPECT_EQ(report.gaps[0].detail, "storage error: database disk image is malformed");
  EXPECT_EQ(action_ids(report), (std::vector<std::string>{"store", "recheck"}));
  EXPECT_EQ(report.next_action, texts::kNextStoreUnreadable);
  const std::string text = render_organization_text(report);
  // One search string spans the gap line and the first action, so it also proves that no source
  // line stands between them and that the store action is number 1.
  EXPECT_NE(text.find("- store_unreadable [store]: storage error: database disk image is malformed\n1. " +
                      std::string(texts::kStoreInstruction)),
            std::string::npos)
      << text;
  // The state is the one used for unreadable sources too, so advice about sources must not slip in
  // through it.
  EXPECT_EQ(text.find("Repair the source"), std::string::npos) << text;
}

// A store that a restore at work holds is busy, not broken: the reader is told
// to wait and retry, not to repair, recover or restore it.
TEST(IntakeGuidanceTest, AStoreHeldByARestoreAtWorkIsBusyNotBroken) {
  // Same builder and same gap code as for a malformed database. The busy message is found anywhere
  // in the detail, so the "storage error: " in front of it does no harm.
  const OrganizationReport report = build_unreadable_store_report(
      "storage error: runtime is in use or an offline restore is active; close KIV clients and retry");
  ASSERT_EQ(report.gaps.size(), 1U);
  EXPECT_EQ(report.gaps[0].code, "store_unreadable");
  EXPECT_EQ(report.next_action, texts::kNextStoreBusy);
}

// A store intact at an older schema is sound: the reader is sent to the step
// its refusal names, never to a repair or a restore.
TEST(IntakeGuidanceTest, AnIntactOlderStoreIsUpgradedNotRepaired) {
  const std::string refusal =
      "storage error: database is intact at schema 7, older than this program's schema 8; this server may "
      "only read the store: once it may write .kiv/state.db, the next tool call upgrades it";
  const OrganizationReport report = build_outdated_store_report(refusal);
  // The store is intact, yet it shares this state with a broken one; the gap's code and the next
  // action are what tell them apart.
  EXPECT_EQ(report.state, OrganizationState::SourceUnreadable);
  ASSERT_EQ(report.gaps.size(), 1U);
  EXPECT_EQ(report.gaps[0].code, "store_outdated");
  EXPECT_EQ(report.gaps[0].target, "store");
  EXPECT_EQ(report.gaps[0].detail, refusal);
  EXPECT_EQ(action_ids(report), (std::vector<std::string>{"upgrade", "recheck"}));
  EXPECT_EQ(report.next_action, texts::kNextStoreOutdated);
  const std::string text = render_organization_text(report);
  // The whole text is searched, so the phrase may come neither from the next action nor from an
  // instruction.
  EXPECT_EQ(text.find("restore .kiv/state.db"), std::string::npos) << text;
  EXPECT_NE(text.find("1. " + std::string(texts::kUpgradeInstruction)), std::string::npos) << text;
}

TEST(IntakeGuidanceTest, UnopenedProjectTextIsExact) {
  // Comparing the full text fixes the order of the lines and the final newline. With no references
  // and no truncation, neither a source line nor the sample note may appear.
  const std::string text =
      render_organization_text(build_inventory_preview_actions(false, "source unavailable: no .kiv"));
  const std::string expected = fmt::format(
      "Project organization: NotInitialized\n"
      "Business execution ready: false\n"
      "Next: {}\n"
      "- not_initialized [project]: source unavailable: no .kiv\n"
      "1. {}\n"
      "   Done when: {}\n"
      "2. {}\n"
      "   Done when: {}\n"
      "{}\n{}\n",
      texts::kNextNotInitialized, texts::kSourcesInstruction, texts::kSourcesDoneWhen,
      texts::kRecheckInstruction, texts::kRecheckDoneWhen, texts::kMinimalStructure, texts::kSemanticReview);
  EXPECT_EQ(text, expected);
  // The expected text above is built from the same constants as the output, so a changed constant
  // would pass there. These three searches hold the opening words themselves.
  EXPECT_NE(text.find("Next: Preview kiv init, "), std::string::npos);
  EXPECT_NE(text.find("\n1. Inspect the cited files"), std::string::npos);
  EXPECT_NE(text.find("\n2. Run kiv intake inspect --json"), std::string::npos);
}

TEST(IntakeGuidanceTest, TextShowsSourceRefsAndTheSampleNote) {
  OrganizationReport report = new_report();
  // 140 gaps are more than the 100 a finished report keeps, which sets truncated and makes the
  // sample note appear.
  for (int i = 0; i < 140; ++i) {
    std::vector<core::SourceRef> refs;
    if (i == 0) refs.push_back({.locator = "ledger/work.yaml", .source_revision = 3});
    // The "#" in the printed reference belongs to the pointer; the renderer puts nothing between
    // locator and pointer.
    if (i == 1)
      refs.push_back({.locator = "ledger/work.yaml", .source_revision = 4, .pointer = "#/work_items/1"});
    record_gap(report, "work_goal_missing", fmt::format("W-{}", i), "detail", std::move(refs), "work");
  }
  report.state = OrganizationState::Blocked;
  // Set by hand to show that the renderer prints the flag as it stands, even beside a Blocked
  // state.
  report.business_execution_ready = true;
  finish_report(report);
  const std::string text = render_organization_text(report);

  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("Project organization: Blocked\nBusiness execution ready: true\n", 0), 0U);
  EXPECT_NE(text.find("- work_goal_missing [W-0]: detail\n  Source: ledger/work.yaml @r3\n"),
            std::string::npos);
  EXPECT_NE(text.find("- work_goal_missing [W-1]: detail\n  Source: ledger/work.yaml#/work_items/1 @r4\n"),
            std::string::npos);
  // Targets count from 0, so W-0 to W-99 are kept and W-100 is the first one dropped.
  EXPECT_EQ(text.find("[W-100]"), std::string::npos);
  // Beginning with the recheck action's last line proves that recheck closes the action list and
  // that the note follows it directly.
  const std::string tail = fmt::format(
      "   Done when: {}\nDiagnostic sample: 100 of 140; fix these and recheck for remaining findings.\n"
      "{}\n{}\n",
      texts::kRecheckDoneWhen, texts::kMinimalStructure, texts::kSemanticReview);
  // Without this stop, a text shorter than the tail would wrap the unsigned subtraction below and
  // make substr throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(IntakeGuidanceTest, OnboardingRecordsAreasAndAmbiguousDomainsBehindThePreviewGap) {
  struct Case {
    std::vector<std::string> missing;
    std::vector<std::string> ambiguous;
    std::vector<std::string> gaps;
    std::vector<std::string> actions;
  };
  // The builder registers sources after the areas' actions, yet it is expected first, so the final
  // order is not the order of registration. In the last row the ambiguous domain has already
  // registered sources, and it must still appear once.
  const Case cases[] = {
      {{}, {}, {"not_initialized"}, {"sources", "recheck"}},
      {{"goal", "plan"},
       {},
       {"not_initialized", "goal_missing", "plan_missing"},
       {"sources", "goals", "work", "recheck"}},
      {{"ledger"},
       {"goal"},
       {"not_initialized", "ledger_missing", "authority_ambiguous"},
       {"sources", "work", "recheck"}},
  };
  for (const Case& c : cases) {
    const Json row{{"adapter", "yaml"},
                   {"domain", "ledger"},
                   {"path", "ledger.yaml"},
                   {"proposed", true},
                   {"role", "primary"}};
    OrganizationReport report = build_onboarding_actions({row}, c.missing, c.ambiguous);
    EXPECT_EQ(report.state, OrganizationState::NotInitialized);
    EXPECT_EQ(gap_codes(report), c.gaps);
    EXPECT_EQ(action_ids(report), c.actions);
    EXPECT_EQ(report.gaps[0].detail, texts::kOnboardingPreviewDetail);
    // The row comes back equal to what went in: the builder does not read or change its fields.
    EXPECT_EQ(report.sources, std::vector<Json>{row});
    EXPECT_EQ(report.next_action, texts::kNextNotInitialized);
    EXPECT_FALSE(report.truncated);
  }
  // The name goal is given both as a missing area and as an ambiguous domain. The two are not
  // merged: index 0 is the preview gap, 1 and 2 are the areas, 3 is the domain.
  OrganizationReport report = build_onboarding_actions({}, {"goal", "plan"}, {"goal"});
  EXPECT_EQ(report.gaps[1].target, "goal");
  EXPECT_EQ(report.gaps[1].action, "goals");
  EXPECT_EQ(report.gaps[1].detail, texts::kAreaMissingDetail);
  EXPECT_EQ(report.gaps[2].action, "work");
  EXPECT_EQ(report.gaps[3].target, "goal");
  EXPECT_EQ(report.gaps[3].detail, texts::kAuthorityAmbiguousDetail);
}

}  // namespace
}  // namespace kiv::runtime::organization
