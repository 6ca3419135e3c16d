/*
 * Tests the path from a work action to an applied proposal, and the source gate on that path. The
 * first group runs whole actions against a small project and checks the answer, the stored
 * proposal and, for refusals, that no proposal was created. Two of its tests call
 * run_proposal_actions directly, to change the project between creation and submit. The later
 * groups hand patches built by hand to the gate, for dependency sources and for ordinary
 * completions.
 */
#include "runtime/work_action/work_actions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/work_action/work_action.hpp"
#include "runtime/operations/work_handlers.hpp"
#include "runtime/source_gate/action_sources.hpp"
#include "runtime/testing/graph_project.hpp"
#include "runtime/testing/proposal_project.hpp"
#include "store/projection/projected_query.hpp"

namespace kiv::runtime::work_action {
namespace {

using core::WorkAction;
using core::mutation::ProposalStatus;

// Runs actions in the fixture's own session against its project, with W-1 as the usual item.
class WorkActionTest : public testing::ProposalProject {
 protected:
  // The revision is read when the request is built, so a test that rewrites the ledger has to do
  // so first, or the request is already stale.
  WorkActionRequest request(WorkAction action, std::string work = "W-1") {
    return {.session_id = session,
            .work = std::move(work),
            .action = action,
            .reason = "The build server is down",
            .expected_revision = revision()};
  }
  core::Result<proposal::ProposalApplyResponse> run(const WorkActionRequest& r) {
    return run_work_action(project.store, project.root(), r);
  }
  // Counts the rows in the table itself, whatever their status, so a proposal that was created and
  // then stopped would show up too.
  int64_t count_proposals() {
    return *project.store.connection.query_value<int64_t>("SELECT count(*) FROM mutation_proposals");
  }
};

// The success case: a single call has to end with the proposal applied, not merely recorded,
// although the answer's code reads "proposal_recorded".
TEST_F(WorkActionTest, BlockingInProgressWorkRunsTheSequenceThroughApplication) {
  WorkActionRequest r = request(WorkAction::Block);
  r.blocker = "Waiting for the build server";
  auto blocked = run(r);
  ASSERT_TRUE(blocked) << blocked.error().display();
  EXPECT_TRUE(blocked->ok);
  EXPECT_EQ(blocked->code, "proposal_recorded");
  EXPECT_EQ(blocked->proposal.mutation_type, "work.block");
  EXPECT_EQ(blocked->proposal.status, ProposalStatus::Applied);
  EXPECT_EQ(blocked->event.event_type, "work.blocked");
  EXPECT_EQ(blocked->write_outcome, "applied");
  // The answer has to carry the revision the project ends at, so that a caller can use it for its
  // next request.
  EXPECT_EQ(blocked->project_revision, revision());
  const core::Json& patch = blocked->proposal.patch;
  // The whole object is compared, so an extra changed field would fail the test as well as a
  // missing one.
  EXPECT_EQ(patch["changes"],
            (core::Json{{"blocker", "Waiting for the build server"}, {"status", "blocked"}}));
  EXPECT_EQ(patch["work_action"]["from"], "in_progress");
  EXPECT_EQ(patch["work_action"]["to"], "blocked");
  EXPECT_EQ(blocked->proposal.created_by_session, session);
}

// Both kinds of refusal, a forbidden transition and a bad reason, have to come from the steps
// before creation.
TEST_F(WorkActionTest, RefusalsBeforeAnyProposal) {
  struct Case {
    const char* name;
    WorkAction action;
    std::string work;
    std::string reason;
    std::optional<std::string> blocker;
    std::string message;
  };
  // The reasons sit at the edges of 1..4096 bytes: 4097 letters are one too many, and two spaces
  // are refused although they are two bytes long, so blanks alone do not count as a reason.
  const std::vector<Case> cases = {
      {"planned work cannot block", WorkAction::Block, "W-4", "Stuck", "x",
       "invalid transition: cannot Block work with source state Planned"},
      {"blank reason", WorkAction::Block, "W-1", "  ", "x",
       "invalid input: reason must contain 1..4096 bytes"},
      {"long reason", WorkAction::Block, "W-1", std::string(4097, 'r'), "x",
       "invalid input: reason must contain 1..4096 bytes"},
      {"completed work cannot progress", WorkAction::Progress, "W-2", "Again", std::nullopt,
       "invalid transition: cannot Progress work with source state Completed"},
  };
  for (const Case& c : cases) {
    WorkActionRequest r = request(c.action, c.work);
    r.reason = c.reason;
    r.blocker = c.blocker;
    auto refused = run(r);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().display(), c.message) << c.name;
  }
  // One count after the loop covers all the cases, since a proposal left by an earlier one would
  // still be in the table.
  EXPECT_EQ(count_proposals(), 0);
}

// One revision behind is enough: with the project at 5 the request expects 4, and the conflict
// comes up before anything is created.
TEST_F(WorkActionTest, StaleRevisionIsRefused) {
  WorkActionRequest r = request(WorkAction::Block);
  r.blocker = "x";
  r.expected_revision -= 1;
  auto refused = run(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::RevisionConflict);
  EXPECT_EQ(count_proposals(), 0);
}

// The handlers differ just in the action they were instantiated with, so the action's name in the
// refusal shows which one really ran.
TEST_F(WorkActionTest, EachActionsCommandRunsItsOwnAction) {
  // A draft refuses every one of the five, naming the action it was asked.
  write_ledger("  W-1: {title: One, status: draft, acceptance: [It works], goals: [G-1]}\n");
  using operations::handler_of;
  using operations::Operation;
  // The handler type of WorkProgress holds all five, which compiles because they take the same
  // ActionArgs.
  struct Case {
    operations::HandlerOf<Operation::WorkProgress> handler;
    const char* action;
  };
  const std::vector<Case> cases = {{handler_of<Operation::WorkProgress>, "Progress"},
                                   {handler_of<Operation::WorkBlock>, "Block"},
                                   {handler_of<Operation::WorkUnblock>, "Unblock"},
                                   {handler_of<Operation::WorkCancel>, "Cancel"},
                                   {handler_of<Operation::WorkReopen>, "Reopen"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // The arguments are the same for each handler, leaving the handler as the one thing that can
    // change the message.
    auto refused = c.handler(project.store, project.root(),
                             {.work = "W-1",
                              .session = session,
                              .reason = "Move it",
                              .blocker = "x",
                              .expected_revision = revision()});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              fmt::format("invalid transition: cannot {} work with source state Draft", c.action));
  }
  EXPECT_EQ(count_proposals(), 0);
}

// Clearing has to be written as an explicit null. A patch without the key would say nothing about
// the blocker, and the old text could stay in the ledger.
TEST_F(WorkActionTest, UnblockWithoutABlockerClearsIt) {
  write_ledger(
      "  W-1: {title: One, status: blocked, blocker: Build server down, acceptance: [It works], goals: "
      "[G-1]}\n");
  WorkActionRequest r = request(WorkAction::Unblock);
  r.next_action = "Rerun the build";
  auto unblocked = run(r);
  ASSERT_TRUE(unblocked) << unblocked.error().display();
  const core::Json& changes = unblocked->proposal.patch["changes"];
  // Has to be an ASSERT: `changes` is const, and reading a missing key of a const JSON object with
  // [] is undefined.
  ASSERT_TRUE(changes.contains("blocker"));
  EXPECT_TRUE(changes["blocker"].is_null());
  EXPECT_EQ(changes["status"], "in_progress");
}

// Creation and review are called separately here, which opens the gap that a concurrent writer
// would need. If the creation left revision 8, the new session makes it 9, and submit still
// expects 8.
TEST_F(WorkActionTest, AWriteBetweenCreationAndSubmitStopsTheSequence) {
  auto made = propose(core::Json{{"next_action", "Review the report"}});
  ASSERT_TRUE(made) << made.error().display();
  const uint64_t created_at = made->project_revision;
  start_session("W-3");  // another writer moves the project on
  auto stopped =
      run_proposal_actions(project.store, project.root(), made->proposal, made->event, "agent", "Go ahead");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, core::ErrorKind::WorkActionIncomplete);
  EXPECT_EQ(
      stopped.error().display(),
      fmt::format("work action proposal {} stopped during submit: revision conflict: expected {}, actual {}",
                  made->proposal.id, created_at, created_at + 1));
  // The refused submit leaves the proposal as a draft; the sequence does not withdraw it.
  EXPECT_EQ(stored(made->proposal.id).status, ProposalStatus::Draft);
}

// The counterpart of the test above: here submit runs and records a conflict, so the Result holds
// an answer with an error inside.
TEST_F(WorkActionTest, AnAnswerWithAnErrorEndsTheSequence) {
  auto made = propose(core::Json{{"next_action", "Review the report"}});
  ASSERT_TRUE(made) << made.error().display();
  // Done after the proposal exists, so that the change is met by the review step and not by the
  // checks before creation.
  make_source_stale();
  // The first expected revision is taken from the event, so altering a copy of it gets submit past
  // the revision check and on to the stale source.
  store::events::EventRecord created = made->event;
  created.project_revision = revision();  // as if created after the source went stale
  auto answered =
      run_proposal_actions(project.store, project.root(), made->proposal, created, "agent", "Go ahead");
  // The outer Result succeeds; the failure is told by `ok` and `code`. The conflict event and the
  // stored status show that it was recorded, unlike a revision conflict.
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_FALSE(answered->ok);
  EXPECT_EQ(answered->code, "SourceStale");
  EXPECT_EQ(answered->event.event_type, "proposal.conflict");
  EXPECT_EQ(stored(made->proposal.id).status, ProposalStatus::Conflict);
}

class ActionSourceGate : public testing::GraphProject {};

// Item A depends on B, whose ledger is a separate file. Once that file differs from what was
// indexed, the actions that move A forward or finish it are refused, while blocking, cancelling
// and reopening still pass.
TEST_F(ActionSourceGate, OnlyProgressUnblockAndCompleteNeedTheirDependencySources) {
  write_ledgers("  - {id: A, title: A, status: blocked, blocker: B first, depends_on: [B]}\n",
                "  - {id: B, title: B, status: completed}\n");
  // Taken from the index, which gives the patch the target and source settings that a real action
  // would carry.
  auto item = store::projection::find_projected_work_item(project.store.connection, project_id, "A");
  ASSERT_TRUE(item) << item.error().display();
  // The dependency's ledger changes without a re-index.
  project.write("other.yaml", "work_items:\n  - {id: B, title: B changed, status: completed}\n");
  // The patch keeps the same blocked to in_progress change for all six actions, even where that is
  // not their real transition, so a different outcome can come from the action alone.
  for (const auto& [action, gated] :
       {std::pair{WorkAction::Progress, true}, std::pair{WorkAction::Unblock, true},
        std::pair{WorkAction::Complete, true}, std::pair{WorkAction::Block, false},
        std::pair{WorkAction::Cancel, false}, std::pair{WorkAction::Reopen, false}}) {
    SCOPED_TRACE(static_cast<int>(action));
    const core::mutation::MutationPatch patch{
        .version = 1,
        .target = {.kind = core::EntityKind::WorkItem, .meta = item->record.meta},
        .source_config = item->source->config,
        .intent = "Move A",
        .changes = {{"status", "in_progress"}},
        .work_action = core::work_action::WorkActionBinding{
            .action = action, .from = core::WorkStatus::Blocked, .to = core::WorkStatus::InProgress}};
    const core::Status checked =
        source_gate::check_action_sources(project.store, project.root(), project_id, patch);
    // The error is read just on refusal, since a successful status has none to display.
    EXPECT_EQ(static_cast<bool>(checked), !gated) << (checked ? "" : checked.error().display());
  }
}

// A project whose ledger source declares an ordinary work policy over W-1, and
// a host's confirmation of W-1 under it with one artifact, as a request.
class OrdinaryGateTest : public testing::ProposalProject {
 protected:
  // Also called by hand from a test loop, so it has to build the complete starting state each
  // time: project, proof file and completion.
  void SetUp() override {
    write_project(
        std::string(testing::kGoals) +
            "work_items:\n  W-1: {title: One, status: in_progress, acceptance: [It works], goals: [G-1]}\n",
        false, policy_options("\"W-1\""));
    // The same text is written to the file and hashed for the artifact, so the two agree until a
    // test rewrites the file.
    project.write("proof.txt", "signed form");
    completion = confirmation("W-1", {"W-1"}, {"It works"});
    completion.artifacts = {{.locator = "proof.txt", .sha256 = core::hash::sha256_hex("signed form")}};
  }

  // Builds the patch of a host's confirmation, with `written` as its completion. It also sets the
  // `source` member that evaluate() reads, so a patch has to be built here before evaluate() is
  // called.
  core::mutation::MutationPatch confirming(const core::Json& written) {
    auto item = store::projection::find_projected_work_item(project.store.connection, project_id, "W-1");
    EXPECT_TRUE(item) << item.error().display();
    source = *item->source;
    core::mutation::MutationPatch patch{
        .version = 1,
        .target = {.kind = core::EntityKind::WorkItem, .meta = item->record.meta},
        .source_config = item->source->config,
        .intent = "Confirmed by phone",
        .changes = {{"status", "completed"}}};
    // A discarded value leaves the key out altogether, whereas null is written as null; the tests
    // use the two for different cases.
    if (!written.is_discarded()) patch.changes["ordinary_completion"] = written;
    // Request key and actor are copied from the completion, so the binding and the written
    // completion name the same request and the same person.
    patch.host_edit =
        core::mutation::HostEditBinding{.version = 1,
                                        .request_key = completion.request_key,
                                        .request_hash = std::string(64, 'a'),
                                        .actor = completion.actor,
                                        .action = core::mutation::HostEditAction::ConfirmOrdinary};
    return patch;
  }
  // Serializes the member as it is at the call, so a test that wants a different completion has to
  // change it beforehand.
  core::Json written() const { return core::codec::to_json(completion); }

  // Goes through the same entry point that run_work_action uses, with the current files of the
  // project.
  core::Status gate(const core::mutation::MutationPatch& patch) {
    return source_gate::check_action_sources(project.store, project.root(), project_id, patch);
  }
  // Calls the ordinary completion check directly with the source kept by confirming(), without
  // going through the gate.
  core::Status evaluate(const core::mutation::MutationPatch& patch) {
    return source_gate::evaluate_ordinary_completion(project.store, project.root(), project_id, source,
                                                     patch);
  }

  // The completion as a host would send it; tests alter it to make the patch disagree with the
  // project.
  core::OrdinaryCompletion completion;
  store::records::Source source;
};

// The baseline for the refusals below: with nothing altered, both entry points accept the patch,
// so a later refusal comes from what that test changed.
TEST_F(OrdinaryGateTest, AnIntactConfirmationUnderTheCurrentPolicyPasses) {
  const core::mutation::MutationPatch patch = confirming(written());
  EXPECT_TRUE(gate(patch));
  EXPECT_TRUE(evaluate(patch));
}

TEST_F(OrdinaryGateTest, ConfirmationRefusals) {
  // What is altered in the project after setup; None is for the case where the patch itself is
  // what differs.
  enum class Change { None, ArtifactBytes, StaleSource };
  struct Case {
    const char* name;
    Change change;
    bool write_completion;
    core::ErrorKind kind;
    std::string message;  // empty: only the kind is compared
  };
  const std::vector<Case> cases = {
      {"artifact bytes changed", Change::ArtifactBytes, true, core::ErrorKind::SourceConflict,
       "source fingerprint conflict: registered content SHA256 does not match"},
      {"a source is stale", Change::StaleSource, true, core::ErrorKind::SourceConflict,
       "source fingerprint conflict: draft activation requires current goal, rule, plan and dependency "
       "sources"},
      {"no completion written", Change::None, false, core::ErrorKind::Json, ""},
  };
  for (const Case& c : cases) {
    // Runs again on top of the framework's own call, because each case spoils the project: without
    // it the forged proof file of the first case would still be there in the second.
    SetUp();
    SCOPED_TRACE(c.name);
    // The completion keeps the hash of "signed form", so the registered content no longer matches
    // the file.
    if (c.change == Change::ArtifactBytes) project.write("proof.txt", "forged form");
    if (c.change == Change::StaleSource) make_source_stale();
    // The patch is built after the project was altered; the discarded value makes it one that sets
    // the status to completed without any completion.
    auto refused =
        gate(confirming(c.write_completion ? written() : core::Json(core::Json::value_t::discarded)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, c.kind) << refused.error().display();
    if (!c.message.empty()) {
      EXPECT_EQ(refused.error().display(), c.message);
    }
  }
}

// Checks both ends of the evaluation: a null completion passes without being compared, and a
// written one has to carry the fingerprint of the policy that the source declares now.
TEST_F(OrdinaryGateTest, EvaluationHoldsTheCompletionToTheSourcePolicy) {
  EXPECT_TRUE(evaluate(confirming(core::Json(nullptr))));  // a reopen clears it
  // Changed before written() is called, since that is when the completion is copied into the
  // patch; everything else in it still matches the project.
  completion.policy_fingerprint = std::string(64, '0');
  auto refused = evaluate(confirming(written()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "source fingerprint conflict: ordinary confirmation no longer matches current work or policy");
}

}  // namespace
}  // namespace kiv::runtime::work_action
