/*
 * Runs complete_work_item against a real project on disk and checks both its answers and what it
 * leaves behind. The tests record a report under an evidence key, complete W-1 on it through the
 * fixture, then inspect the proposal's patch or the exact text of the refusal. Refusal tests also
 * count proposals to show that nothing was stored. Several tests give the input more than one
 * fault, or remove a file, to pin the order in which the checks run.
 */
#include "runtime/work_action/work_completion.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/testing/proposal_project.hpp"

namespace kiv::runtime::work_action {
namespace {

using core::mutation::ProposalStatus;

// Forty digits make a full SHA. The reports and the default input share this value, so a test that
// wants a mismatch has to change one side.
const std::string kSha = std::string(40, 'a');

// Supplies a valid completion that each test bends in one place. input() builds it and complete()
// sends it for W-1 unless told otherwise, with the session and project of the base fixture;
// record_report must run first for the default "E-1" to resolve.
class WorkCompletionTest : public testing::ProposalProject {
 protected:
  // W-1's one criterion bound to the report recorded under evidence key "E-1".
  core::completion::CompletionInput input(std::vector<std::string> references = {"E-1"}) const {
    // LocallyVerified is the lowest level a completion accepts, and the criterion text has to
    // equal the one in the ledger for W-1.
    return {.version = 1,
            .source_sha = kSha,
            .minimum_level = core::EvidenceLevel::LocallyVerified,
            .acceptance = {{.criterion = "It works", .evidence = std::move(references)}}};
  }
  core::Result<proposal::ProposalApplyResponse> complete(const core::completion::CompletionInput& in,
                                                         const std::string& work = "W-1") {
    // The revision is read at the time of the call, so whatever the test recorded beforehand does
    // not make the request stale.
    return complete_work_item(project.store, project.root(),
                              {.input = in,
                               .session_id = session,
                               .work = work,
                               .reason = "All checks pass",
                               .expected_revision = revision()});
  }
  int64_t count_proposals() {
    // Counts rows of any status, so a proposal that was created and then refused would show up as
    // well.
    return *project.store.connection.query_value<int64_t>("SELECT count(*) FROM mutation_proposals");
  }
};

TEST_F(WorkCompletionTest, CompletesInProgressWorkThroughApplication) {
  record_report("E-1", "W-1", kSha, {"It works"}, "reports/w1.json");
  auto completed = complete(input());
  ASSERT_TRUE(completed) << completed.error().display();
  // The result above says that an answer came back; ok says whether the last review step
  // succeeded. The error is empty on success, hence the guard before it is displayed.
  EXPECT_TRUE(completed->ok) << (completed->error ? completed->error->display() : "");
  EXPECT_EQ(completed->proposal.mutation_type, "work.complete");
  EXPECT_EQ(completed->proposal.status, ProposalStatus::Applied);
  EXPECT_EQ(completed->event.event_type, "work.completed");
  const core::Json& patch = completed->proposal.patch;
  EXPECT_EQ(patch["work_action"]["from"], "in_progress");
  EXPECT_EQ(patch["work_action"]["to"], "completed");
  const core::Json& binding = patch["work_action"]["completion"];
  ASSERT_EQ(binding["evidence"].size(), 1u);
  // The criterion was requested with the key "E-1" but must be stored with the record's id, the
  // same id the evidence list carries.
  EXPECT_EQ(binding["acceptance"][0]["evidence"][0], binding["evidence"][0]["id"]);
  // The ledger record is completed with its bound report appended as evidence.
  EXPECT_EQ(patch["changes"]["status"], "completed");
  // W-1 had no evidence before, so the appended list is exactly the locator of the one bound
  // report.
  EXPECT_EQ(patch["changes"]["evidence"], core::Json::array({binding["evidence"][0]["locator"]}));
  auto item = store::mutation::resolve_target(project.store, project_id, core::EntityKind::WorkItem, "W-1");
  ASSERT_TRUE(item) << item.error().display();
  // Read back from the store, which shows that the completion reached the indexed item and not
  // just the proposal's patch.
  EXPECT_EQ(item->payload["status"], "completed");
}

TEST_F(WorkCompletionTest, AnUpperCaseShaPasses) {
  record_report("E-1", "W-1", kSha, {"It works"}, "reports/w1.json");
  core::completion::CompletionInput in = input();
  // The report was recorded under forty lower-case digits, so this passes only if letter case
  // makes no difference to the match.
  in.source_sha = std::string(40, 'A');
  auto completed = complete(in);
  ASSERT_TRUE(completed) << completed.error().display();
  EXPECT_TRUE(completed->ok) << completed->error->display();
}

TEST_F(WorkCompletionTest, OneRecordNamedByIdAndKeyIsBoundOnce) {
  record_report("E-1", "W-1", kSha, {"It works"}, "reports/w1.json");
  auto found = store::evidence::find_visible_evidence(project.store.connection, project_id, "E-1");
  ASSERT_TRUE(found);
  core::completion::CompletionInput in = input({"E-1"});
  // With the acceptance entry the record is named three times in two spellings, its id and its
  // key. Two entries by reference must collapse to one by id.
  in.required_evidence = {found->evidence.id, "E-1"};
  auto completed = complete(in);
  ASSERT_TRUE(completed) << completed.error().display();
  const core::Json& binding = completed->proposal.patch["work_action"]["completion"];
  ASSERT_EQ(binding["evidence"].size(), 1u);
  EXPECT_EQ(binding["evidence"][0]["id"], found->evidence.id);
  EXPECT_EQ(binding["acceptance"][0]["evidence"], core::Json::array({found->evidence.id}));
}

TEST_F(WorkCompletionTest, RefusalsLeaveNoProposal) {
  record_report("E-1", "W-1", kSha, {"It works"}, "reports/w1.json");
  // Every refusal comes before any report is read: a missing report file changes none of them.
  std::filesystem::remove(project.root() / "reports/w1.json");
  // The message is compared whole, so each case proves which check refused it and not merely that
  // one did.
  struct Case {
    const char* name;
    core::completion::CompletionInput input;
    std::string work;
    std::string message;
  };
  std::vector<Case> cases;
  {
    core::completion::CompletionInput in = input();
    // One digit more than a full SHA.
    in.source_sha = std::string(41, 'a');
    cases.push_back({"41 hex digits", in, "W-1",
                     "invalid input: completion requires version 1, a full source SHA and at least "
                     "locally_verified evidence"});
  }
  {
    core::completion::CompletionInput in = input();
    // Implemented ranks below locally_verified, the least a completion takes.
    in.minimum_level = core::EvidenceLevel::Implemented;
    cases.push_back({"implemented level", in, "W-1",
                     "invalid input: completion requires version 1, a full source SHA and at least "
                     "locally_verified evidence"});
  }
  {
    std::vector<std::string> many;
    // E-0 to E-100 is 101 references, one over the limit of 100. Only E-1 is recorded, so the
    // expected message also shows that the count is checked before any lookup.
    for (int i = 0; i < 101; ++i) many.push_back("E-" + std::to_string(i));
    cases.push_back({"101 references", input(many), "W-1",
                     "invalid input: completion requires 1..100 bounded evidence references"});
  }
  {
    core::completion::CompletionInput in = input();
    // The default input already maps "It works"; a second entry for it breaks the rule of exactly
    // one mapping per criterion, though its evidence is valid.
    in.acceptance.push_back({.criterion = "It works", .evidence = {"E-1"}});
    cases.push_back({"criterion twice", in, "W-1",
                     "required evidence missing: completion must map every source acceptance criterion "
                     "exactly once to nonempty evidence references"});
  }
  // E-1 resolves and E-404 does not, so the message must name the one that failed.
  cases.push_back({"unknown reference", input({"E-1", "E-404"}), "W-1", "not found: evidence E-404"});
  for (const Case& c : cases) {
    auto refused = complete(c.input, c.work);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().display(), c.message) << c.name;
  }
  // Checked once after the loop, since a proposal left by any case would still be counted.
  EXPECT_EQ(count_proposals(), 0);
}

TEST_F(WorkCompletionTest, OnlyInProgressWorkCompletes) {
  // The evidence recorded next is valid, which leaves the ready status as the one reason to
  // refuse. Progress can start ready work, so the message carries the hint.
  write_ledger("  W-1: {title: One, status: ready, summary: Do one, acceptance: [It works], goals: [G-1]}\n");
  record_report("E-1", "W-1", kSha, {"It works"}, "reports/w1.json");
  auto refused = complete(input());
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().display(),
      "invalid transition: cannot Complete work with source state Ready; move it to InProgress first with "
      "kiv work progress W-1 (MCP: kiv_work_transition with action progress), then complete it with the "
      "project revision that prints");
  EXPECT_EQ(count_proposals(), 0);
}

TEST_F(WorkCompletionTest, StaleRevisionIsRefusedFirst) {
  // Work and evidence are both unknown here, and either would give another error if it were looked
  // up before the revision was compared.
  auto refused = complete_work_item(project.store, project.root(),
                                    {.input = input({"E-404"}),
                                     .session_id = session,
                                     .work = "W-404",
                                     .reason = "r",
                                     .expected_revision = revision() - 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::RevisionConflict);
}

TEST_F(WorkCompletionTest, ReportLocationsInsideTheRuntimeFolder) {
  struct Case {
    std::string locator;
    bool passes;
  };
  // The refused location comes first: a successful completion moves W-1 out of in_progress, and a
  // later case would then fail for its status.
  const std::vector<Case> cases = {
      {".kiv/cache/w1.json", false},
      {".kiv/artifacts/w1.json", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Gives E-1, then E-2, so each round completes on its own report.
    const std::string key = "E-" + std::to_string(++n);
    record_report(key, "W-1", kSha, {"It works"}, c.locator);
    auto completed = complete(input({key}));
    if (c.passes) {
      EXPECT_TRUE(completed) << c.locator << ": " << completed.error().display();
    } else {
      ASSERT_FALSE(completed) << c.locator;
      EXPECT_EQ(completed.error().display(),
                "required evidence missing: completion report cannot be the changing source or mutable "
                "runtime state")
          << c.locator;
    }
  }
}

TEST_F(WorkCompletionTest, OnlyANonBlankBlockerStopsCompletion) {
  struct Case {
    const char* blocker;
    bool passes;
  };
  int n = 0;
  // The quotes are part of the YAML: '  ' is a string of two spaces, a blocker that is present but
  // blank, while x is a real one.
  for (const Case& c : {Case{"'  '", true}, Case{"x", false}}) {
    // Rewriting the ledger puts W-1 back in progress after the first round completed it. Doubled
    // braces come out of the format as single ones.
    write_ledger(
        fmt::format("  W-1: {{title: One, status: in_progress, blocker: {}, acceptance: [It works], "
                    "goals: [G-1]}}\n",
                    c.blocker));
    const std::string key = "E-" + std::to_string(++n);
    record_report(key, "W-1", kSha, {"It works"}, "reports/" + key + ".json");
    auto completed = complete(input({key}));
    if (c.passes) {
      EXPECT_TRUE(completed) << c.blocker << ": " << completed.error().display();
    } else {
      ASSERT_FALSE(completed) << c.blocker;
      EXPECT_EQ(completed.error().display(),
                "dependency blocked: work has an active blocker; resolve it before completion");
    }
  }
}

}  // namespace
}  // namespace kiv::runtime::work_action
