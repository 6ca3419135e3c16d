/*
 * Tests how completed items are classified and counted, from project files and recorded evidence
 * through to the report. Most cases write a small project, record reports, receipts or
 * confirmations, and compare the resulting gaps, counters and state. The budget and outcome cases
 * call the classifier directly, because they need to see the byte budget it changes. Order matters
 * in the set-up: evidence is recorded after the item it belongs to is written, and a confirmation
 * is applied while its item is still open.
 */
#include "runtime/organization/completion_classification.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error_report.hpp"
#include "runtime/organization/organization_texts.hpp"
#include "runtime/testing/organization_lists.hpp"
#include "runtime/testing/organization_project.hpp"

namespace kiv::runtime::organization {
namespace {

using Strings = std::vector<std::string>;
using testing::gap_codes;

// The one goal that completed_item links to. The text ends with a newline so that the work_items
// section can follow directly.
constexpr std::string_view kGoalLine = "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\n";

// Each item has the same two criteria, which the reports below cover in full or in part. The extra
// text lands inside the braces after the goals, so it must bring its own leading comma, as in ",
// evidence_level: unknown".
std::string completed_item(std::string_view key, std::string_view extra = {}) {
  return fmt::format(
      "  {}: {{title: Item {}, status: completed, acceptance: [It works, It ships], goals: [G-1]{}}}\n", key,
      key, extra);
}

// Renders the expected text through the same error type and renderer as the classifier, so the
// tests do not depend on how the renderer words the message around it.
std::string evidence_missing(std::string_view text) {
  return core::render_report(core::Error::evidence_missing(std::string(text))).message;
}

class CompletionCounting : public testing::OrganizationProject {
 protected:
  // Forty characters, the length of a SHA-1 in hex. Other letters stand for other revisions in the
  // tests below.
  const std::string sha_ = std::string(40, 'b');

  void write_completed(std::string_view items) {
    write_project(std::string(kGoalLine) + "work_items:\n" + std::string(items));
  }

  // Runs the classifier on one item, without a branch. The budget is passed on by reference, so a
  // test can read what is left or carry it into the next call.
  CompletionClassification classify(const std::string& key, bool structure_complete, uint64_t& budget,
                                    const std::optional<std::string>& sha) {
    auto item = store::projection::find_projected_work_item(project.store.connection, project_id, key);
    EXPECT_TRUE(item) << item.error().display();
    return classify_completion(project.store, project_id, std::nullopt, sha, *item, structure_complete,
                               budget);
  }
};

TEST_F(CompletionCounting, ReportsCoveringEveryCriterionVerifyTheProject) {
  write_completed(completed_item("W-1") + completed_item("W-2"));
  // One report covers both criteria of W-1, while W-2 gets one criterion from each of its two
  // reports.
  record_report("E-1", "W-1", sha_, {"It works", "It ships"}, "reports/w1.json");
  // Two reports may share the criteria of one item.
  record_report("E-2", "W-2", sha_, {"It works"}, "reports/w2a.json");
  record_report("E-3", "W-2", sha_, {"It ships"}, "reports/w2b.json");
  const OrganizationReport r = report(sha_);
  EXPECT_EQ(gap_codes(r), Strings{});
  EXPECT_EQ(r.source_completed, 2U);
  EXPECT_EQ(r.verified_completed, 2U);
  EXPECT_EQ(r.state, OrganizationState::Completed);
  EXPECT_EQ(r.completion_basis, texts::kBasisVerified);
  EXPECT_EQ(r.next_action, texts::kNextCompleted);

  // Without the SHA nothing is checked and nothing is claimed.
  const OrganizationReport unchecked = report();
  // One gap for each of the two items: the recorded reports do not count unless the caller names a
  // SHA.
  EXPECT_EQ(gap_codes(unchecked), (Strings{"completion_not_checked", "completion_not_checked"}));
  EXPECT_EQ(unchecked.completion_not_checked, 2U);
  EXPECT_EQ(unchecked.historical_gap_total, 2U);
  EXPECT_EQ(unchecked.gaps[0].detail, texts::kNotCheckedDetail);
  EXPECT_EQ(unchecked.gaps[0].action, "evidence");
  EXPECT_EQ(unchecked.state, OrganizationState::AwaitingVerification);
}

TEST_F(CompletionCounting, VerificationFailuresBecomeTheItemsGap) {
  // Each case its own item, so no evidence of an earlier case is current for it.
  struct Case {
    std::string key;
    std::string extra;
    // Runs after the item is written, and receives the item's key so that the evidence gets a key
    // of its own.
    std::function<void(const std::string& key)> evidence;
    std::string detail;
  };
  const std::string report_path = "reports/r.json";
  const Case cases[] = {
      {"W-uncovered", "",
       [&](const std::string& key) { record_report("E-" + key, key, sha_, {"It works"}, report_path); },
       evidence_missing("current verified reports do not cover every acceptance criterion")},
      {"W-implemented", "",
       [&](const std::string& key) {
         // Implemented is below the local verification that an item without a declared level
         // needs. The filter drops the evidence, so the expected gap speaks of coverage and not of
         // a missing file.
         record_report("E-" + key, key, sha_, {"It works", "It ships"}, report_path,
                       core::EvidenceLevel::Implemented);
         // Never read: its file may be gone.
         std::filesystem::remove(project.root() / report_path);
       },
       evidence_missing("current verified reports do not cover every acceptance criterion")},
      {"W-other-sha", "",
       [&](const std::string& key) {
         // The reports cover everything, but for a revision of forty d's, while the diagnosis asks
         // about forty b's.
         record_report("E-" + key, key, std::string(40, 'd'), {"It works", "It ships"}, report_path);
       },
       evidence_missing("current verified reports do not cover every acceptance criterion")},
      {"W-unknown-level", ", evidence_level: unknown", [](const std::string&) {},
       evidence_missing("unknown required evidence level")},
      {"W-changed", "",
       [&](const std::string& key) {
         // The file is replaced after its hash was registered. The hash mismatch reaches the gap
         // as a source conflict, not as missing evidence.
         record_report("E-" + key, key, sha_, {"It works", "It ships"}, report_path);
         project.write(report_path, "{}");
       },
       core::render_report(core::Error::source_conflict("registered content SHA256 does not match")).message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    write_completed(completed_item(c.key, c.extra));
    c.evidence(c.key);
    const OrganizationReport r = report(sha_);
    // An assertion that stops the test, because the lines below index the first gap.
    ASSERT_EQ(gap_codes(r), Strings{"completion_verification_failed"});
    EXPECT_EQ(r.gaps[0].detail, c.detail);
    EXPECT_EQ(r.gaps[0].target, c.key);
    EXPECT_EQ(r.gaps[0].action, "evidence");
    EXPECT_EQ(r.completion_verification_failed, 1U);
    EXPECT_EQ(r.state, OrganizationState::AwaitingVerification);
  }
}

// Follows one item through three receipts. E-1 proves one criterion and E-2 both, so the result
// shows which evidence was allowed to count.
TEST_F(CompletionCounting, ReceiptForTheShaRestrictsTheEvidence) {
  write_completed(completed_item("W-1"));
  record_report("E-1", "W-1", sha_, {"It works"}, "reports/e1.json");
  record_report("E-2", "W-1", sha_, {"It works", "It ships"}, "reports/e2.json");
  // Messages name evidence by its stored id, not by the key "E-1", so the id is looked up for the
  // comparison below.
  const std::string e1 =
      store::evidence::find_visible_evidence(project.store.connection, project_id, "E-1")->evidence.id;

  // A receipt for another source SHA is ignored: both reports count.
  const std::string other_sha(40, 'e');
  record_report("E-3", "W-1", other_sha, {"It works", "It ships"}, "reports/e3.json");
  // Both criteria are bound to E-3. If this receipt were applied to sha_, E-3 would not be among
  // the accepted reports and the item would fail.
  record_completion_receipt("W-1", other_sha, {{"It works", {"E-3"}}, {"It ships", {"E-3"}}});
  EXPECT_EQ(gap_codes(report(sha_)), Strings{});

  // One for this SHA binds only E-1, which does not verify "It ships".
  record_completion_receipt("W-1", sha_, {{"It works", {"E-1"}}, {"It ships", {"E-1"}}});
  const OrganizationReport r = report(sha_);
  ASSERT_EQ(gap_codes(r), Strings{"completion_verification_failed"});
  // The binding of "It works" to E-1 holds, so the failure names the second criterion. E-2 covers
  // it but is outside the receipt and cannot help.
  EXPECT_EQ(r.gaps[0].detail,
            evidence_missing(fmt::format("selected evidence {} does not verify acceptance: It ships", e1)));

  // Bound to E-2 alone, the receipt's evidence covers everything.
  record_completion_receipt("W-1", sha_, {{"It works", {"E-2"}}, {"It ships", {"E-2"}}});
  // The newest receipt for the SHA decides, so the failing one recorded before it no longer
  // matters.
  EXPECT_EQ(gap_codes(report(sha_)), Strings{});
  EXPECT_EQ(report(sha_).verified_completed, 1U);
}

TEST_F(CompletionCounting, StructuralGapsBlockTheCheckWithoutReading) {
  // W-1 names no goal, which leaves both the goal without work and the item without a goal. Those
  // gaps come first, and the blocked check is the third.
  write_project(std::string(kGoalLine) +
                "work_items:\n  W-1: {title: One, status: completed, acceptance: [It works, It ships]}\n");
  const OrganizationReport r = report(sha_);
  EXPECT_EQ(gap_codes(r), (Strings{"goal_work_missing", "work_goal_missing", "completion_check_blocked"}));
  EXPECT_EQ(r.completion_check_blocked, 1U);
  EXPECT_EQ(r.gaps[2].detail, texts::kCheckBlockedDetail);
  EXPECT_EQ(r.historical_gap_total, 2U);
  // The goal without live work keeps the project in organization.
  EXPECT_EQ(r.state, OrganizationState::NeedsOrganization);
}

TEST_F(CompletionCounting, ReportReadsShareOneBudget) {
  write_completed(completed_item("W-1"));
  record_report("E-1", "W-1", sha_, {"It works", "It ships"}, "reports/w1.json");
  // The real file size is taken, so the budget arithmetic holds even if the report's format grows.
  const uint64_t size = std::filesystem::file_size(project.root() / "reports/w1.json");

  // Five bytes more than the report needs: the first call reads it whole and leaves exactly 5.
  uint64_t budget = size + 5;
  EXPECT_EQ(classify("W-1", true, budget, sha_).outcome, CompletionOutcome::Verified);
  EXPECT_EQ(budget, 5U);

  // A read never asks for more than is left.
  CompletionClassification short_read = classify("W-1", true, budget, sha_);
  // The report is still valid, but only 5 bytes may be read. The refusal is an invalid input error
  // that names the limit, unlike the message for a spent budget.
  EXPECT_EQ(short_read.outcome, CompletionOutcome::VerificationFailed);
  ASSERT_TRUE(short_read.gap);
  EXPECT_EQ(
      short_read.gap->detail,
      core::render_report(core::Error::invalid_input(fmt::format("content has {} bytes; limit is 5", size)))
          .message);

  budget = 0;
  // The second round shows that a spent budget stays at zero: the same message comes back, with no
  // wrap to a huge unsigned value.
  for (int i = 0; i < 2; ++i) {
    CompletionClassification spent = classify("W-1", true, budget, sha_);
    ASSERT_TRUE(spent.gap);
    EXPECT_EQ(
        spent.gap->detail,
        evidence_missing("report verification budget exhausted; verify a smaller work scope separately"));
  }
}

TEST_F(CompletionCounting, OutcomesWithoutVerification) {
  write_completed(completed_item("W-1"));
  uint64_t budget = kReportReadBudget;
  struct Case {
    bool structure_complete;
    std::optional<std::string> sha;
    CompletionOutcome outcome;
    std::string_view code;
  };
  // The second row lacks both a SHA and a complete structure and must still give NotChecked, which
  // pins the order of the two checks.
  const Case cases[] = {
      {true, std::nullopt, CompletionOutcome::NotChecked, "completion_not_checked"},
      {false, std::nullopt, CompletionOutcome::NotChecked, "completion_not_checked"},
      {false, sha_, CompletionOutcome::CheckBlocked, "completion_check_blocked"},
  };
  for (const Case& c : cases) {
    CompletionClassification got = classify("W-1", c.structure_complete, budget, c.sha);
    EXPECT_EQ(got.outcome, c.outcome);
    ASSERT_TRUE(got.gap);
    EXPECT_EQ(got.gap->code, c.code);
    // The gap points back to the source file that declares the item, so a reader can find what to
    // change.
    ASSERT_EQ(got.gap->source_refs.size(), 1U);
    EXPECT_TRUE(got.gap->source_refs[0].locator.ends_with("/work.yaml"));
  }
  // None of these outcomes may read a report, so the budget comes back whole after all three
  // calls.
  EXPECT_EQ(budget, kReportReadBudget);
}

TEST_F(CompletionCounting, ConfirmedWorkCountsUnderItsPolicy) {
  // The confirmation covers W-1 and both its criteria. W-2 is left to the evidence path, so both
  // ways of counting meet in one report.
  const auto completion = confirmation("W-1", {"W-1"}, {"It works", "It ships"});
  const std::string policy = policy_options("\"W-1\"");
  // W-1 is first written as ready, and its confirmation is applied in that state. Only then is the
  // source rewritten as completed with the assertion in it, under the same policy text.
  write_project(std::string(kGoalLine) + "work_items:\n" +
                    "  W-1: {title: One, status: ready, acceptance: [It works, It ships], next_action: Go, "
                    "goals: [G-1]}\n" +
                    completed_item("W-2"),
                false, policy);
  record_applied_confirmation("W-1", completion);
  write_project(std::string(kGoalLine) + "work_items:\n" +
                    completed_item("W-1", ", ordinary_completion: " +
                                              core::json::compact(core::codec::to_json(completion))) +
                    completed_item("W-2"),
                false, policy);
  record_report("E-2", "W-2", sha_, {"It works", "It ships"}, "reports/w2.json");

  const OrganizationReport r = report(sha_);
  EXPECT_EQ(gap_codes(r), Strings{});
  EXPECT_EQ(r.user_confirmed_completed, 1U);
  EXPECT_EQ(r.verified_completed, 1U);
  // One item accepted under a policy is enough to keep the state from being plain Completed,
  // although the other is verified.
  EXPECT_EQ(r.state, OrganizationState::CompletedUnderPolicy);
  EXPECT_EQ(r.completion_basis, texts::kBasisOrdinaryPolicy);
  ASSERT_EQ(r.ordinary_work_policies.size(), 1U);
  EXPECT_EQ(r.ordinary_work_policies[0].policy, completion.policy);
  EXPECT_EQ(r.ordinary_work_policies[0].fingerprint, completion.policy_fingerprint);

  // Without a source SHA the confirmation still counts; the verified item is not checked.
  const OrganizationReport unchecked = report();
  // W-1 still counts because an ordinary completion is settled before the SHA is looked at; the
  // single gap belongs to W-2.
  EXPECT_EQ(unchecked.user_confirmed_completed, 1U);
  EXPECT_EQ(gap_codes(unchecked), Strings{"completion_not_checked"});
  EXPECT_EQ(unchecked.state, OrganizationState::AwaitingVerification);
}

TEST_F(CompletionCounting, ConfirmationsWithoutTheirReceiptAreNotCounted) {
  const auto completion = confirmation("W-1", {"W-1"}, {"It works", "It ships"});
  const std::string completed = completed_item(
      "W-1", ", ordinary_completion: " + core::json::compact(core::codec::to_json(completion)));
  const std::string open =
      "  W-1: {title: One, status: ready, acceptance: [It works, It ships], next_action: Go, goals: [G-1]}\n";
  struct Case {
    const char* name;
    // Whether record_applied_confirmation is called at all; applied is then passed to it and has
    // no effect when this is false.
    bool proposal;
    bool applied;
    std::string policy_reason;  // of the source when the item is checked
    std::string detail;
  };
  // The rows go one step further each time: no record at all, a record that was not applied, and
  // an applied one whose policy text changed afterwards.
  const Case cases[] = {
      {"written by hand", false, false, "office work",
       evidence_missing("source assertion has no applied host confirmation")},
      {"never applied", true, false, "office work",
       evidence_missing("source confirmation differs from its applied runtime receipt")},
      {"policy edited since", true, true, "other work",
       core::render_report(
           core::Error::source_conflict("ordinary confirmation no longer matches current work or policy"))
           .message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One host request per case: a request key binds one proposal.
    auto completion = confirmation("W-1", {"W-1"}, {"It works", "It ships"});
    completion.request_key = std::string("confirm-") + c.name;
    const std::string completed = completed_item(
        "W-1", ", ordinary_completion: " + core::json::compact(core::codec::to_json(completion)));
    write_project(std::string(kGoalLine) + "work_items:\n" + open, false, policy_options("\"W-1\""));
    if (c.proposal) record_applied_confirmation("W-1", completion, c.applied);
    // Rewrites the item as completed with the assertion. In the last case the policy reason
    // changes here, after the confirmation was applied, which is what makes it stop matching.
    write_project(std::string(kGoalLine) + "work_items:\n" + completed, false,
                  policy_options("\"W-1\"", c.policy_reason));
    const OrganizationReport r = report(sha_);
    // All three cases share one code, so only the detail tells them apart. The reports have no
    // part in it: none was recorded.
    ASSERT_EQ(gap_codes(r), Strings{"ordinary_confirmation_unresolved"});
    EXPECT_EQ(r.gaps[0].detail, c.detail);
    EXPECT_EQ(r.gaps[0].action, "work");
    EXPECT_EQ(r.user_confirmed_completed, 0U);
    EXPECT_EQ(r.state, OrganizationState::AwaitingVerification);
  }
}

}  // namespace
}  // namespace kiv::runtime::organization
