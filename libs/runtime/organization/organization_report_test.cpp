#include "runtime/organization/organization_report.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "runtime/organization/organization_texts.hpp"
#include "runtime/testing/organization_lists.hpp"

namespace kiv::runtime::organization {
namespace {

using core::Json;
using testing::action_ids;

core::SourceRef ref(std::string locator) {
  return {.source_id = "01J0000000000000000000000A", .locator = std::move(locator), .source_revision = 3};
}

TEST(OrganizationReportTest, KeepsTheFirstHundredGapsAndEveryActionOnce) {
  OrganizationReport report = new_report();
  const char* areas[] = {"work", "goals", "dependencies"};
  for (int i = 0; i < 150; ++i) {
    // A gap beyond the first hundred still registers its action.
    const char* area = i < 149 ? areas[i % 2] : "evidence";
    record_gap(report, fmt::format("gap_{}", i), "project", "detail", {ref("ledger/work.yaml")}, area);
  }
  finish_report(report);

  ASSERT_EQ(report.gaps.size(), 100U);
  EXPECT_EQ(report.gaps.front().code, "gap_0");
  EXPECT_EQ(report.gaps.back().code, "gap_99");
  EXPECT_EQ(report.gap_total, 150U);
  EXPECT_TRUE(report.truncated);
  EXPECT_EQ(action_ids(report), (std::vector<std::string>{"goals", "work", "evidence", "recheck"}));
}

TEST(OrganizationReportTest, OrdersActionsByAreaAndAppendsRecheckOnlyBehindOthers) {
  struct Case {
    std::vector<std::string> recorded;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{"work", "sources", "evidence"}, {"sources", "work", "evidence", "recheck"}},
      {{"evidence", "custom", "dependencies", "goals", "work", "sources"},
       {"sources", "goals", "work", "dependencies", "evidence", "custom", "recheck"}},
      // Ids of no area keep their recording order behind the known areas.
      {{"zeta", "alpha", "work"}, {"work", "zeta", "alpha", "recheck"}},
  };
  for (const Case& c : cases) {
    OrganizationReport report = new_report();
    for (const auto& id : c.recorded) record_gap(report, "code", "project", "detail", {}, id);
    finish_report(report);
    EXPECT_EQ(action_ids(report), c.expected) << fmt::format("{}", fmt::join(c.recorded, ","));
    EXPECT_FALSE(report.truncated);
  }
}

TEST(OrganizationReportTest, ActionsComeFromTheirTemplates) {
  OrganizationReport report = new_report();
  record_gap(report, "a", "project", "detail", {}, "dependencies");
  record_gap(report, "b", "project", "detail", {}, "mystery");
  finish_report(report);
  ASSERT_EQ(report.actions.size(), 3U);
  EXPECT_EQ(report.actions[0].required_fields,
            (std::vector<std::string>{"depends_on", "blocker", "next_action"}));
  EXPECT_EQ(report.actions[0].instruction, texts::kDependenciesInstruction);
  EXPECT_EQ(report.actions[0].done_when, texts::kDependenciesDoneWhen);
  for (size_t i : {1U, 2U}) {
    EXPECT_TRUE(report.actions[i].required_fields.empty());
    EXPECT_EQ(report.actions[i].instruction, texts::kRecheckInstruction);
    EXPECT_EQ(report.actions[i].done_when, texts::kRecheckDoneWhen);
  }
  EXPECT_EQ(report.actions[2].id, "recheck");
}

TEST(OrganizationReportTest, StoresDetailsRedacted) {
  OrganizationReport report = new_report();
  record_gap(report, "code", "W-1", "token AKIAIOSFODNN7EXAMPLE in the ledger", {ref("ledger/work.yaml")},
             "work");
  ASSERT_EQ(report.gaps.size(), 1U);
  EXPECT_EQ(report.gaps[0].detail.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos);
  EXPECT_EQ(report.gaps[0].target, "W-1");
  ASSERT_EQ(report.gaps[0].source_refs.size(), 1U);
  EXPECT_EQ(report.gaps[0].source_refs[0].locator, "ledger/work.yaml");
}

TEST(OrganizationReportTest, TruncatedWhenAnyListIsCut) {
  struct Case {
    const char* name;
    void (*shape)(OrganizationReport&);
  };
  const Case cases[] = {
      {"executable work", [](OrganizationReport& r) { r.executable_work_total = 101; }},
      {"goals", [](OrganizationReport& r) { r.goal_total = 1; }},
  };
  for (const Case& c : cases) {
    OrganizationReport report = new_report();
    c.shape(report);
    finish_report(report);
    EXPECT_TRUE(report.truncated) << c.name;
  }
}

TEST(OrganizationReportTest, NewFinishedReportHasItsInitialValueForm) {
  OrganizationReport report = new_report();
  finish_report(report);
  const Json value = core::codec::to_json(report);

  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value.size(), 31U);
  EXPECT_EQ(value["schema_version"], 1U);
  EXPECT_EQ(value["state"], "needs_organization");
  EXPECT_EQ(value["context_profile"], "standard");
  EXPECT_TRUE(value["project_revision"].is_null());
  EXPECT_TRUE(value["source_sha"].is_null());
  EXPECT_EQ(value["recheck"], Json({"kiv", "intake", "inspect", "--json"}));
  EXPECT_EQ(value["actions"], Json::array());
  EXPECT_EQ(value["truncated"], false);
  EXPECT_EQ(value["business_execution_ready"], false);
  EXPECT_EQ(value["next_action"], texts::kNextNeedsOrganization);
  EXPECT_EQ(value["minimal_structure"], texts::kMinimalStructure);
  EXPECT_EQ(value["semantic_review"], texts::kSemanticReview);
  EXPECT_EQ(value["completion_basis"], texts::kBasisSourceStatus);
  for (const char* counter :
       {"executable_work_total", "goal_total", "gap_total", "historical_gap_total", "source_completed",
        "verified_completed", "completion_not_checked", "completion_check_blocked",
        "completion_verification_failed", "user_confirmed_completed", "business_checked_completed",
        "source_cancelled", "source_archived"}) {
    EXPECT_EQ(value[counter], 0U) << counter;
  }
  // Keys print in byte order: the compact form starts with the smallest key.
  EXPECT_EQ(core::json::compact(value).rfind("{\"actions\":[]", 0), 0U);
}

TEST(OrganizationReportTest, RowsRoundTripThroughTheirValueForm) {
  OrganizationReport report = new_report();
  report.project_revision = 7;
  report.source_sha = std::string(40, 'a');
  report.sources.push_back(
      core::codec::to_json(OrganizationSourceRow{.domain = "ledger",
                                                 .role = "primary",
                                                 .locator = "ledger/work.yaml",
                                                 .revision = 2,
                                                 .freshness = core::SourceFreshness::Fresh}));
  report.goals.push_back({.key = "G-1",
                          .title = "Goal",
                          .status = "Active",
                          .source_declared = true,
                          .confirmation_basis = std::string(texts::kGoalConfirmationBasis),
                          .source_ref = ref("ledger/goals.yaml")});
  report.ordinary_work_policies.push_back({.source_id = "01J0000000000000000000000A",
                                           .policy = {.version = 1, .policy_id = "p", .work_items = {"W-1"}},
                                           .fingerprint = std::string(64, 'b')});
  record_gap(report, "work_goal_missing", "W-1", "detail", {ref("ledger/work.yaml")}, "work");
  report.state = OrganizationState::Blocked;
  finish_report(report);

  const Json value = core::codec::to_json(report);
  EXPECT_EQ(value["sources"][0], Json({{"domain", "ledger"},
                                       {"freshness", "fresh"},
                                       {"locator", "ledger/work.yaml"},
                                       {"revision", 2U},
                                       {"role", "primary"}}));
  EXPECT_EQ(value["goals"][0]["source_ref"]["locator"], "ledger/goals.yaml");
  EXPECT_EQ(value["gaps"][0]["action"], "work");
  EXPECT_EQ(value["state"], "blocked");
  auto back = core::codec::read<OrganizationReport>(value);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, report);
}

TEST(OrganizationReportTest, StatesHaveTheirWordNameAndNextAction) {
  struct Case {
    OrganizationState state;
    std::string_view word;
    std::string_view name;
    std::string_view next;
  };
  const Case cases[] = {
      {OrganizationState::NotInitialized, "not_initialized", "NotInitialized", texts::kNextNotInitialized},
      {OrganizationState::SourceUnreadable, "source_unreadable", "SourceUnreadable",
       texts::kNextSourceUnreadable},
      {OrganizationState::NeedsOrganization, "needs_organization", "NeedsOrganization",
       texts::kNextNeedsOrganization},
      {OrganizationState::Ready, "ready", "Ready", texts::kNextReady},
      {OrganizationState::Blocked, "blocked", "Blocked", texts::kNextBlocked},
      {OrganizationState::AwaitingVerification, "awaiting_verification", "AwaitingVerification",
       texts::kNextAwaitingVerification},
      {OrganizationState::Completed, "completed", "Completed", texts::kNextCompleted},
      {OrganizationState::CompletedUnderPolicy, "completed_under_policy", "CompletedUnderPolicy",
       texts::kNextCompletedUnderPolicy},
      {OrganizationState::ClosedWithoutCompletion, "closed_without_completion", "ClosedWithoutCompletion",
       texts::kNextClosedWithoutCompletion},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(state_value(c.state), Json(std::string(c.word)));
    EXPECT_EQ(state_name(c.state), c.name);
    OrganizationReport report = new_report();
    report.state = c.state;
    finish_report(report);
    EXPECT_EQ(report.next_action, c.next) << c.word;
  }
}

}  // namespace
}  // namespace kiv::runtime::organization
