/*
 * Drives propose and review calls against a fixture project and checks both the answer and what
 * the store holds afterwards. Refusals must leave the event count or stored status unchanged,
 * whereas a failed source check must succeed as a call and record Conflict or Failed. The cases
 * follow a proposal from draft through ready, approved and applied, with side exits for rejection,
 * stale or edited sources and missing evidence. Within a test, steps depend on the status left by
 * the one before.
 */
#include "runtime/proposal/proposal_review.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "runtime/testing/proposal_project.hpp"

namespace kiv::runtime::proposal {
namespace {

using core::mutation::ProposalStatus;

class ProposalReviewTest : public testing::ProposalProject {};

// Keeps the iteration order of the object, and callers compare whole vectors, so a missing, extra
// or reordered key fails the test.
std::vector<std::string> keys_of(const core::Json& value) {
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  return keys;
}

// Pins the full key list of a serialized response, for success and for failure: absent values
// appear as null and are not left out.
const std::vector<std::string> kResponseKeys = {"apply_attempt",
                                                "code",
                                                "error",
                                                "event",
                                                "ok",
                                                "project_revision",
                                                "proposal",
                                                "recovery_directory",
                                                "source_check",
                                                "source_refresh_performed",
                                                "source_write_performed",
                                                "write_outcome"};

TEST_F(ProposalReviewTest, FieldUpdateRecordsADraftWithItsSourceCheck) {
  auto made = propose(core::Json{{"next_action", "Review the report"}});
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_TRUE(made->ok);
  EXPECT_EQ(made->code, "proposal_recorded");
  EXPECT_EQ(made->proposal.status, ProposalStatus::Draft);
  EXPECT_EQ(made->proposal.mutation_type, "update_fields");
  EXPECT_EQ(made->project_revision, revision());
  ASSERT_TRUE(made->source_check);
  EXPECT_EQ(made->source_check->adapter, "yaml-ledger-v1");

  auto value = serialize_apply_response(*made);
  ASSERT_TRUE(value) << value.error().display();
  EXPECT_EQ(keys_of(*value), kResponseKeys);
  // Recording a draft writes no source file, hence the two false flags and the null attempt
  // alongside a filled source check.
  EXPECT_EQ((*value)["write_outcome"], "not_requested");
  EXPECT_EQ((*value)["source_write_performed"], false);
  EXPECT_EQ((*value)["source_refresh_performed"], false);
  EXPECT_TRUE((*value)["source_check"].is_object());
  EXPECT_TRUE((*value)["error"].is_null());
  EXPECT_TRUE((*value)["apply_attempt"].is_null());
  EXPECT_EQ((*value)["proposal"]["status"], "draft");
  EXPECT_EQ((*value)["event"]["event_type"], "proposal.created");
}

TEST_F(ProposalReviewTest, FieldUpdateRefusals) {
  struct Case {
    const char* name;
    core::Json changes;
    std::string key;
    core::ErrorKind kind;
  };
  // W-1 exists in the fixture, so the first two rows fail on their changes alone; W-9 comes with
  // acceptable changes and fails at target lookup.
  const std::vector<Case> cases = {
      {"empty changes", core::Json::object(), "W-1", core::ErrorKind::InvalidInput},
      {"reserved key", core::Json{{"id", "x"}}, "W-1", core::ErrorKind::InvalidInput},
      {"unknown target", core::Json{{"next_action", "x"}}, "W-9", core::ErrorKind::NotFound},
  };
  for (const Case& c : cases) {
    const int64_t before = count_events();
    auto made = propose(c.changes, c.key);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().kind, c.kind) << c.name << ": " << made.error().display();
    EXPECT_EQ(count_events(), before) << c.name;
  }
}

TEST_F(ProposalReviewTest, StaleRevisionIsRefusedForEveryAction) {
  const std::string id = proposed();
  // One less than the current revision is enough, because the comparison is for equality.
  const uint64_t stale = revision() - 1;
  // On a draft, Approve would also be an illegal transition, so getting RevisionConflict shows
  // that the revision is compared first. Recover is refused too, since the proposal is not Applied
  // and the shortcut for finished applications does not cover it.
  for (ReviewAction action : {ReviewAction::Submit, ReviewAction::Approve, ReviewAction::Reject,
                              ReviewAction::Apply, ReviewAction::Recover}) {
    auto reviewed = review(id, action, "Checked the change", stale);
    ASSERT_FALSE(reviewed) << static_cast<int>(action);
    EXPECT_EQ(reviewed.error().kind, core::ErrorKind::RevisionConflict) << static_cast<int>(action);
  }
  EXPECT_EQ(stored(id).status, ProposalStatus::Draft);
}

TEST_F(ProposalReviewTest, SubmitThenApproveCarriesTheSourceCheck) {
  const std::string id = proposed();
  auto submitted = review(id, ReviewAction::Submit);
  ASSERT_TRUE(submitted) << submitted.error().display();
  EXPECT_TRUE(submitted->ok);
  EXPECT_EQ(submitted->proposal.status, ProposalStatus::Ready);
  EXPECT_TRUE(submitted->source_check);
  EXPECT_EQ(submitted->event.event_type, "proposal.ready");

  // Needs the Ready status left by submit, as a draft cannot be approved; the source check runs a
  // second time here.
  auto approved = review(id, ReviewAction::Approve);
  ASSERT_TRUE(approved) << approved.error().display();
  EXPECT_EQ(approved->proposal.status, ProposalStatus::Approved);
  EXPECT_EQ(approved->project_revision, revision());
}

TEST_F(ProposalReviewTest, RefusedTransitionsRecordNothing) {
  struct Case {
    std::vector<ReviewAction> before;
    ReviewAction action;
    const char* message;
  };
  // Each row lists the steps that bring a new draft to its starting status: one Submit gives
  // Ready, no steps leave it Draft, one Reject gives Rejected. The message names the refused
  // action and that status.
  const std::vector<Case> cases = {
      {{ReviewAction::Submit}, ReviewAction::Submit, "invalid transition: cannot Submit a Ready proposal"},
      {{}, ReviewAction::Approve, "invalid transition: cannot Approve a Draft proposal"},
      {{ReviewAction::Reject}, ReviewAction::Reject, "invalid transition: cannot Reject a Rejected proposal"},
  };
  for (const Case& c : cases) {
    const std::string id = proposed();
    for (ReviewAction step : c.before) ASSERT_TRUE(review(id, step));
    // Taken after the preparatory steps, since those record events of their own.
    const int64_t before = count_events();
    auto refused = review(id, c.action);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().display(), c.message);
    EXPECT_EQ(count_events(), before) << c.message;
  }
}

TEST_F(ProposalReviewTest, RejectingAnApprovedProposalNeedsNoSource) {
  const std::string id = proposed();
  ASSERT_TRUE(review(id, ReviewAction::Submit));
  ASSERT_TRUE(review(id, ReviewAction::Approve));
  // Placed after the approval, which needs a current source; Reject does not look at it, so the
  // answer is ok and carries no source check.
  make_source_stale();
  auto rejected = review(id, ReviewAction::Reject);
  ASSERT_TRUE(rejected) << rejected.error().display();
  EXPECT_TRUE(rejected->ok);
  EXPECT_EQ(rejected->proposal.status, ProposalStatus::Rejected);
  EXPECT_FALSE(rejected->source_check);
}

TEST_F(ProposalReviewTest, StaleSourceAtSubmitRecordsAConflict) {
  const std::string id = proposed();
  make_source_stale();
  auto submitted = review(id, ReviewAction::Submit, "Ship it");
  // The call succeeds although the review did not: the outcome sits in ok, code and error, and the
  // conflict is already stored.
  ASSERT_TRUE(submitted) << submitted.error().display();
  EXPECT_FALSE(submitted->ok);
  EXPECT_EQ(submitted->code, "SourceStale");
  EXPECT_FALSE(submitted->source_check);
  ASSERT_TRUE(submitted->error);
  EXPECT_EQ(submitted->error->kind, core::ErrorKind::SourceStale);
  EXPECT_EQ(submitted->proposal.status, ProposalStatus::Conflict);
  EXPECT_EQ(stored(id).status, ProposalStatus::Conflict);
  EXPECT_EQ(submitted->event.payload["reason"], "Ship it; " + submitted->error->display());
  EXPECT_TRUE(
      submitted->event.payload["reason"].get<std::string>().starts_with("Ship it; source is stale: "));

  auto value = serialize_apply_response(*submitted);
  ASSERT_TRUE(value);
  EXPECT_EQ(keys_of(*value), kResponseKeys);
  EXPECT_TRUE((*value)["source_check"].is_null());
  EXPECT_EQ((*value)["error"]["code"], "SourceStale");
}

TEST_F(ProposalReviewTest, ChangedSourceBytesAtApproveRecordAConflict) {
  const std::string id = proposed();
  ASSERT_TRUE(review(id, ReviewAction::Submit));
  // The appended line is a YAML comment and adds no data, yet approval ends in SourceConflict. The
  // kind differs from the stale case above, but both lead to the Conflict status.
  project.write("work.yaml", std::string(testing::kGoals) + "work_items:\n" +
                                 std::string(testing::kInProgressWork) + std::string(testing::kOtherWork) +
                                 "# edited\n");
  auto approved = review(id, ReviewAction::Approve);
  ASSERT_TRUE(approved) << approved.error().display();
  EXPECT_FALSE(approved->ok);
  EXPECT_EQ(approved->code, "SourceConflict");
  EXPECT_EQ(approved->proposal.status, ProposalStatus::Conflict);
}

TEST_F(ProposalReviewTest, ApproveWhoseBoundReportIsGoneRecordsAFailure) {
  const std::string sha(40, 'a');
  record_report("E-1", "W-1", sha, {"It works"}, "reports/w1.json");
  auto target = store::mutation::resolve_target(project.store, project_id, core::EntityKind::WorkItem, "W-1");
  ASSERT_TRUE(target) << target.error().display();
  // Calls create_bound_proposal directly, as propose_field_update builds its patch from field
  // changes. The function runs no source check itself, so the submit below is the step that
  // verifies the report while it still exists.
  auto created = create_bound_proposal(project.store, project_id, revision(), target->source,
                                       completion_request("W-1", sha, {{"It works", {"E-1"}}}), session);
  ASSERT_TRUE(created) << created.error().display();
  const std::string id = created->proposal.id;
  auto submitted = review(id, ReviewAction::Submit);
  ASSERT_TRUE(submitted) << submitted.error().display();
  ASSERT_TRUE(submitted->ok) << submitted->error->display();

  // Neither a stale nor a conflicting source: the proposal fails rather than conflicts.
  std::filesystem::remove(project.root() / "reports/w1.json");
  // With the report removed, verification fails with Io, which action_after_failed_check sends to
  // its default branch, giving Failed. The submit passed with the same proposal, so the missing
  // file is what made the difference.
  auto approved = review(id, ReviewAction::Approve, "Ship it");
  ASSERT_TRUE(approved) << approved.error().display();
  EXPECT_FALSE(approved->ok);
  EXPECT_EQ(approved->code, "Io");
  EXPECT_FALSE(approved->source_check);
  EXPECT_EQ(approved->proposal.status, ProposalStatus::Failed);
  EXPECT_EQ(stored(id).status, ProposalStatus::Failed);
  ASSERT_TRUE(approved->error);
  EXPECT_EQ(approved->event.payload["reason"], "Ship it; " + approved->error->display());
}

TEST_F(ProposalReviewTest, ReasonBoundsAreCheckedBeforeAnythingIsRecorded) {
  const std::string id = proposed();
  make_source_stale();  // the check would fail too; the reason is refused first
  // Three spaces are blank, and 4097 bytes is one past the limit. An unchanged event count shows
  // the stale source was not reached, since that would have recorded a conflict.
  for (const std::string& reason : {std::string("   "), std::string(4097, 'r')}) {
    const int64_t before = count_events();
    auto refused = review(id, ReviewAction::Submit, reason);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "invalid input: proposal review needs a reason of 1..4096 bytes");
    EXPECT_EQ(count_events(), before);
  }
  EXPECT_EQ(stored(id).status, ProposalStatus::Draft);
}

// Walks the whole legal path, Draft to Ready to Approved to Applied, with the source left
// untouched before the apply so both review checks pass.
TEST_F(ProposalReviewTest, ApplyAfterApprovalWritesTheSource) {
  const std::string id = proposed();
  ASSERT_TRUE(review(id, ReviewAction::Submit));
  ASSERT_TRUE(review(id, ReviewAction::Approve));
  auto applied = review(id, ReviewAction::Apply);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(applied->write_outcome, "applied");
  EXPECT_EQ(stored(id).status, ProposalStatus::Applied);
}

}  // namespace
}  // namespace kiv::runtime::proposal
