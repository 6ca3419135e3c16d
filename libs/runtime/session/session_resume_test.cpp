/*
 * Runs whole resumes against a real project store, without a conversation binding. The first
 * fixture's work yields an incomplete context, so its tests cover refusals, session choice and
 * recovery gaps, and its resumes stop at the preflight. The second fixture writes a manifest and
 * ledger that make the context complete, so its resumes are recorded and get a successor. Requests
 * carry the project revision read when they are built, so a test must build its request after the
 * writes that come before it.
 */
#include "runtime/session/session_resume.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ulid.hpp"
#include "runtime/facade/store_facade.hpp"
#include "runtime/testing/management_project.hpp"
#include "runtime/testing/session_project.hpp"
#include "store/checkpoint_save/checkpoint_save.hpp"
#include "store/runtime_state/runtime_reconciliation.hpp"

namespace kiv::runtime::session {
namespace {

// Names neither a session nor a work item by default, so resumes here go through the automatic
// choice unless a test sets from_session.
class ResumeTest : public testing::SessionProjectTest {
 protected:
  ResumeRequest request() {
    return ResumeRequest{
        .agent = "next-agent", .provider = "prov", .model = "model", .expected_revision = revision()};
  }
  core::Result<ResumeResult> resume(const ResumeRequest& r) {
    return select_resume_session(store_, root_, r);
  }
  // Counts the recorded resume events directly in the store, independently of what the result
  // claims.
  int64_t resumed_rows() {
    return *store_.connection.query_value<int64_t>(
        "SELECT count(*) FROM events WHERE event_type='session.resumed'");
  }
  // A checkpoint attempt of the session left without its completion; its id.
  std::string pending_attempt() {
    // Starts a checkpoint and never completes it. The revision is read on each call, so several
    // attempts can be made in a row.
    auto started =
        store::checkpoint_save::start_checkpoint(store_, project_, revision(), session_, std::nullopt,
                                                 {.context_hash = std::string(64, 'a'),
                                                  .digest = "d",
                                                  .next_action = "n",
                                                  .open_loops = {},
                                                  .changed_entities = {}});
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void; the empty id covers the failure.
    EXPECT_TRUE(started) << started.error().display();
    return started ? started->id : std::string();
  }
};

TEST_F(ResumeTest, RefusesBlankIdentitiesAndATtlWithoutAcquisition) {
  struct Case {
    void (*change)(ResumeRequest&);
    const char* message;
  };
  // Each entry spoils one thing in an otherwise valid request. The first three are refused by the
  // request's own rules, while the last passes them and fails only after the source refresh, when
  // the revisions are compared.
  const Case cases[] = {
      {[](ResumeRequest& r) { r.agent = " "; },
       "invalid input: resume selectors and target identity must not be blank"},
      {[](ResumeRequest& r) { r.work = ""; },
       "invalid input: resume selectors and target identity must not be blank"},
      {[](ResumeRequest& r) { r.ttl_ms = 1000; }, "invalid input: claim TTL requires explicit acquisition"},
      {[](ResumeRequest& r) { r.expected_revision -= 1; }, "(revision conflict)"},
  };
  for (const Case& c : cases) {
    ResumeRequest r = request();
    c.change(r);
    auto resumed = resume(r);
    ASSERT_FALSE(resumed) << c.message;
    // The text in parentheses is a marker, not an expected message: this case is checked by error
    // kind.
    if (std::string(c.message) == "(revision conflict)")
      EXPECT_EQ(resumed.error().kind, core::ErrorKind::RevisionConflict);
    else
      EXPECT_EQ(resumed.error().display(), c.message);
  }
}

TEST_F(ResumeTest, TwoActiveSessionsMustBeChosenBetween) {
  // The fixture's own session is still running, so this makes two active ones.
  const std::string second = start(std::string("a"));
  auto resumed = resume(request());
  ASSERT_FALSE(resumed);
  // The newer one is listed first.
  EXPECT_EQ(resumed.error().display(),
            "invalid input: multiple active sessions; specify --from-session: " + second + ", " + session_);
}

TEST_F(ResumeTest, WithoutACheckpointRecoversFromSourcesAndTheSessionStart) {
  auto resumed = resume(request());
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(resumed->selection_basis, "active_session");
  EXPECT_EQ(resumed->from_session_id, session_);
  EXPECT_EQ(resumed->recovery_basis, "source_and_session_start");
  EXPECT_FALSE(resumed->checkpoint_id);
  // Guards the front() below, which is undefined on an empty vector.
  ASSERT_FALSE(resumed->recovery_gaps.empty());
  EXPECT_EQ(resumed->recovery_gaps.front(), kNoCheckpointGap);
  EXPECT_TRUE(resumed->executions.empty());
}

// Four attempts are started and one is abandoned, so three remain to be counted. This also shows
// that the count is not limited by the listing window of one.
TEST_F(ResumeTest, CountsOnlyTheAttemptsThatNeitherCompletedNorWereAbandoned) {
  for (int i = 0; i < 3; ++i) pending_attempt();
  const std::string abandoned = pending_attempt();
  auto repaired = store::runtime_state::apply_runtime_reconciliation(
      store_, project_, revision(), {store::runtime_state::RepairKind::AbandonCheckpoint, abandoned}, "gone");
  ASSERT_TRUE(repaired) << repaired.error().display();

  auto resumed = resume(request());
  ASSERT_TRUE(resumed) << resumed.error().display();
  // Exactly two gaps: the missing checkpoint comes first, the unfinished attempts second.
  ASSERT_EQ(resumed->recovery_gaps.size(), 2u);
  EXPECT_TRUE(resumed->recovery_gaps[1].starts_with("3 checkpoint attempts have no completion receipt"))
      << resumed->recovery_gaps[1];
}

// An incomplete context is no error, so the call succeeds and the test has to look at the fields,
// the event count and the revision to see that no successor was made.
TEST_F(ResumeTest, AnIncompletePreflightRecordsNothing) {
  const uint64_t before = revision();
  auto resumed = resume(request());
  ASSERT_TRUE(resumed) << resumed.error().display();
  // The fixture's work has no acceptance and no rules source.
  ASSERT_FALSE(resumed->context_ready);
  EXPECT_EQ(resumed->context_phase, "preflight");
  EXPECT_FALSE(resumed->resumed);
  EXPECT_FALSE(resumed->event_id);
  EXPECT_EQ(resumed_rows(), 0);
  EXPECT_EQ(revision(), before);
}

// Covers two refusals: a work key that differs from the session's item, and a session bound to no
// work at all.
TEST_F(ResumeTest, ASessionOfAnotherWorkOrBranchIsRefused) {
  ResumeRequest r = request();
  r.work = "other";
  // The session has to be named here. With the work key alone the listing would be filtered by
  // "other", and the mismatch check would not be what is tested.
  r.from_session = session_;
  auto resumed = resume(r);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().display(), "invalid input: resume session belongs to another work item");

  // A second running session causes no ambiguity, because the request names this one and skips the
  // listing.
  const std::string unbound = start(std::nullopt);
  r = request();
  r.from_session = unbound;
  resumed = resume(r);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().display(), "invalid input: resume requires a work-bound session");
}

}  // namespace
}  // namespace kiv::runtime::session

namespace kiv::runtime::session {
namespace {

// A context the compile calls complete: W-1 with its acceptance, goal and
// next action, under the minimal profile that needs no rules source.
class CompleteResumeTest : public testing::ManagementProject {
 protected:
  void SetUp() override {
    ManagementProject::SetUp();
    write_minimal_manifest("");
    write_ledger(
        "  W-1: {title: One, status: ready, summary: Do one, next_action: Write it, acceptance: [It works], "
        "goals: [G-1]}\n");
  }
  // Names the session, so the basis is explicit_session and the listing plays no part.
  ResumeRequest request(const std::string& from) {
    return ResumeRequest{.from_session = from,
                         .agent = "next-agent",
                         .provider = "prov",
                         .model = "model",
                         .expected_revision = revision()};
  }
};

// Follows one resume through to its successor, then shows that the same session cannot be
// continued twice.
TEST_F(CompleteResumeTest, RecordsTheResumeOnceAndCompilesTheSuccessorsContext) {
  const std::string from = start_session();
  auto resumed = select_resume_session(project.store, project.root(), request(from));
  ASSERT_TRUE(resumed) << resumed.error().display();
  ASSERT_TRUE(resumed->context_ready)
      << (resumed->context_error ? resumed->context_error->message : "incomplete");
  EXPECT_EQ(resumed->selection_basis, "explicit_session");
  EXPECT_EQ(resumed->context_phase, "resumed_session");
  ASSERT_TRUE(resumed->resumed);
  ASSERT_TRUE(resumed->event_id);
  // Equality with the current revision shows that compiling the successor's context wrote nothing
  // that moved it further.
  EXPECT_EQ(resumed->committed_project_revision, revision());
  ASSERT_TRUE(resumed->context);
  // The context must be the second one, compiled for the successor, not the preflight of the old
  // session.
  EXPECT_EQ(resumed->context->session_id, resumed->resumed->successor.id);

  // The request is built afresh because the first resume moved the revision; the old one would end
  // in a revision conflict before the successor check is reached.
  auto again = select_resume_session(project.store, project.root(), request(from));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "invalid transition: session " + from + " already resumed as " +
                                         resumed->resumed->successor.id + "; inspect that successor");
}

// A checkpoint completed through the facade becomes the recovery point, and its receipt is
// returned with the result.
TEST_F(CompleteResumeTest, RecoversFromTheLastCheckpoint) {
  const std::string from = start_session();
  auto handle = facade::open_project_by_id(project.store, project_id);
  ASSERT_TRUE(handle);
  auto saved = facade::create_checkpoint_default(*handle, revision(), from,
                                                 {.context_hash = std::string(64, 'a'),
                                                  .digest = "Read the ledger",
                                                  .next_action = "Write it",
                                                  .open_loops = {"tests"},
                                                  .changed_entities = {}});
  ASSERT_TRUE(saved) << saved.error().display();

  // Built after the checkpoint was saved, so it carries the revision that save left behind.
  auto resumed = select_resume_session(project.store, project.root(), request(from));
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(resumed->recovery_basis, "checkpoint");
  EXPECT_EQ(resumed->checkpoint_id, saved->value.id);
  // No gap at all means that a checkpoint was found, no attempt is unfinished and the receipt says
  // its delta was recorded.
  EXPECT_TRUE(resumed->recovery_gaps.empty());
  EXPECT_TRUE(resumed->checkpoint_save);
  EXPECT_TRUE(resumed->context_ready)
      << (resumed->context_error ? resumed->context_error->message : "incomplete");
  EXPECT_EQ(resumed->context_phase, "resumed_session");
}

}  // namespace
}  // namespace kiv::runtime::session
