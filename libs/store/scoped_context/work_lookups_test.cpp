// The scoped lookups of a work item's sessions, checkpoints, executions,
// decisions, evidence and delta, on a store with two workstreams.
#include <gtest/gtest.h>

#include "store/evidence/evidence_store.hpp"
#include "store/executions/testing/execution_fixture.hpp"
#include "store/opening/store_open.hpp"
#include "store/schema/legacy_catalog.hpp"
#include "store/scoped_context/scoped_context.hpp"

namespace kiv::store::scoped_context {
namespace {

using workstream::testing::exec_ok;
using workstream::testing::id26;
using workstream::testing::workstream_message;

// Each read opened here owns a private copy of the store taken at that moment. SQL that a test
// runs on a.store.connection therefore changes that one copy, while rows written through c() must
// go in before open() to be seen.
class ScopedWorkLookupTest : public executions::testing::ExecutionJournalTest {
 protected:
  // The grant names one workstream at authority version 1 and the request is empty, so the granted
  // workstream is the one selected.
  ScopedRead open(const std::string& workstream) {
    scoped_read::ReadPermission permission{P, "tester", {{workstream, 1, true, false, false}}};
    auto read = scoped_read::open_scoped_read(store, P, permission, {}, opening::memory_copy_limit());
    EXPECT_TRUE(read) << read.error().display();
    // Moving the read out keeps its `store` reference valid, because the copy lives on the heap
    // behind own_copy.
    return std::move(*read);
  }
  // A template, since the lookups return different Result types. ASSERT_FALSE needs a void
  // function and leaves just this helper on failure; the calling test runs on.
  template <class T>
  static void expect_denied(const core::Result<T>& result, const std::string& what) {
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(workstream_message(result.error()), "workstream access denied") << what;
  }
};

// Separates two refusals: naming something outside the scope is an access denial, while a visible
// work item with no active session is NotFound.
TEST_F(ScopedWorkLookupTest, ActiveSessionsAndBranchesOutsideTheScopeAreRefused) {
  ScopedRead a = open(A);
  auto by_work = find_visible_active_session(a, W1, std::nullopt, std::nullopt);
  ASSERT_TRUE(by_work) << by_work.error().display();
  EXPECT_EQ(by_work->id, S1);
  auto by_agent = find_visible_active_session(a, std::nullopt, std::string("agent"), std::nullopt);
  ASSERT_TRUE(by_agent) << by_agent.error().display();
  EXPECT_EQ(by_agent->id, S1);

  ScopedRead b = open(B);
  expect_denied(find_visible_active_session(b, W1, std::nullopt, std::nullopt), "work of another workstream");
  // W2 belongs to B, so the scope check passes and the missing session is reported as such.
  auto none = find_visible_active_session(b, W2, std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, core::ErrorKind::NotFound);
  // No branch has this id. All four lookups below answer with the same access denial instead of
  // NotFound.
  const std::optional<std::string> unknown_branch = id26("0BR9");
  expect_denied(find_visible_active_session(a, W1, std::nullopt, unknown_branch), "unknown branch");
  expect_denied(list_work_executions(a, "w1", unknown_branch), "executions on an unknown branch");
  expect_denied(resolve_work_checkpoint(a, "w1", unknown_branch), "checkpoint on an unknown branch");
  expect_denied(work_evidence_status(a, "w1", std::nullopt, unknown_branch), "evidence on an unknown branch");
}

// The execution is registered before any read is opened, because a copy taken earlier would not
// hold it. Each block opens fresh copies, so the rows changed in the second block are intact again
// in the third.
TEST_F(ScopedWorkLookupTest, ExecutionsFollowTheirSessionsVisibilityAndBinding) {
  auto registered = reg(managed());
  ASSERT_TRUE(registered) << registered.error().display();
  {
    ScopedRead a = open(A);
    auto listed = list_work_executions(a, "w1", std::nullopt);
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().id, registered->execution.id);
    ScopedRead b = open(B);
    expect_denied(list_work_executions(b, "w1", std::nullopt), "work of another workstream");
  }
  {
    // The session's ownership revision falls behind the work item's: its execution drops out.
    ScopedRead a = open(A);
    // The bump reaches the work item's ownership but not the session's recorded binding. The
    // mismatch is not an error: the lookup succeeds with an empty list.
    exec_ok(a.store.connection, "UPDATE workstream_ownership SET revision=revision+1 WHERE work_item_id=?1",
            W1);
    auto listed = list_work_executions(a, "w1", std::nullopt);
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_TRUE(listed->empty());
  }
  {
    // A session the workstream cannot see refuses the whole list.
    ScopedRead a = open(A);
    // Ownership is untouched in this new copy, so the execution still matches its work item. What
    // fails is the visibility of S1, and that gives a denial, not a shorter list.
    exec_ok(a.store.connection, "DELETE FROM temp.kiv_read_visibility WHERE kind='sessions' AND id=?1", S1);
    expect_denied(list_work_executions(a, "w1", std::nullopt), "execution of a hidden session");
  }
}

// Covers three outcomes: a visible checkpoint, no checkpoint at all, and a checkpoint that exists
// but is hidden.
TEST_F(ScopedWorkLookupTest, WorkCheckpointMustResolveAsAVisibleCheckpoint) {
  const std::string ended = id26("0S5");
  session(ended, W1, "ended");
  const std::string checkpoint_id = id26("0C1");
  // Inserted into the store before open(), so that the visibility built for the read includes it.
  // It belongs to the ended session, which shows that a checkpoint need not come from an active
  // one.
  exec_ok(c(),
          "INSERT INTO "
          "checkpoints(id,session_id,project_revision,context_hash,digest,next_action,open_loops_json,"
          "changed_entities_json,revision,created_at) VALUES(?1,?2,0,'h','d','n','[]','[]',1,0)",
          checkpoint_id, ended);
  ScopedRead a = open(A);
  auto found = resolve_work_checkpoint(a, "w1", std::nullopt);
  ASSERT_TRUE(found) << found.error().display();
  // The result has two layers: the outer one says the lookup worked, the inner one whether a
  // checkpoint exists.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->id, checkpoint_id);
  ScopedRead b = open(B);
  // Work w2 is readable by B but has no checkpoint, so this is a success holding an empty value.
  auto none = resolve_work_checkpoint(b, "w2", std::nullopt);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);

  // Removes the checkpoint's own visibility row and leaves its session visible. The lookup must
  // then refuse, since an empty value would claim that no checkpoint exists.
  exec_ok(a.store.connection, "DELETE FROM temp.kiv_read_visibility WHERE kind='checkpoints' AND id=?1",
          checkpoint_id);
  expect_denied(resolve_work_checkpoint(a, "w1", std::nullopt), "hidden checkpoint");
}

// Evidence counts for a work item only from its latest move onwards. The same read is queried
// before and after a move is added to its temporary table.
TEST_F(ScopedWorkLookupTest, RecordedEvidenceFromBeforeTheLatestMoveNoLongerCounts) {
  const evidence::EvidenceDraft draft{.external_key = "EV-1",
                                      .work_item_key = "w1",
                                      .evidence_type = "test",
                                      .level = core::EvidenceLevel::LocallyVerified,
                                      .summary = "unit tests pass",
                                      .locator = "reports/unit.xml",
                                      .sha256 = std::string(64, 'a'),
                                      .source_sha = std::string(40, 'b'),
                                      .command = "ctest",
                                      .scope = {"w1"},
                                      .branch_id = std::nullopt,
                                      .verified_at = 5};
  auto recorded = evidence::record_evidence(store, P, revision(), draft);
  ASSERT_TRUE(recorded) << recorded.error().display();
  ScopedRead a = open(A);
  auto before = work_evidence_status(a, "w1", std::nullopt, std::nullopt);
  ASSERT_TRUE(before) << before.error().display();
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ(before->front().row.evidence.external_key, "EV-1");

  // The move is placed one past revision(), so the evidence recorded above lies before it: at
  // revision R the move is at R+1. No evidence row is changed or deleted.
  exec_ok(a.store.connection,
          "INSERT INTO temp.kiv_read_moves(work_item_id,at_revision,from_scope) VALUES(?1,?2,?3)", W1,
          static_cast<int64_t>(revision() + 1), B);
  // Outdated evidence is left out of a successful answer; it does not cause a denial.
  auto after = work_evidence_status(a, "w1", std::nullopt, std::nullopt);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_TRUE(after->empty());
}

// References passed to the delta are checked by kind and by id, and one bad reference refuses the
// whole call.
TEST_F(ScopedWorkLookupTest, DeltaChecksTheNamedObjectsOnlyInAWorkstreamRead) {
  ScopedRead a = open(A);
  auto plain = work_delta_since(a, "w1", std::nullopt, {}, {});
  ASSERT_TRUE(plain) << plain.error().display();
  // The delta reports the revision the read was opened at.
  EXPECT_EQ(plain->project_revision, a.project_revision);
  // W1 is visible as a work item, so the refusal here comes from the kind. The next call has an
  // accepted kind and fails on the id.
  expect_denied(work_delta_since(a, "w1", std::nullopt, {}, {{"claims", W1}}), "not a visible kind");
  expect_denied(work_delta_since(a, "w1", std::nullopt, {}, {{"work_items", W2}}),
                "work of another workstream");
  auto named = work_delta_since(a, "w1", std::nullopt, {}, {{"work_items", W1}});
  ASSERT_TRUE(named) << named.error().display();

  // Visible work without decisions gives an empty list, whereas w2 is refused before its decisions
  // matter.
  auto decisions = work_decision_status(a, "w1", std::nullopt);
  ASSERT_TRUE(decisions) << decisions.error().display();
  EXPECT_TRUE(decisions->empty());
  expect_denied(work_decision_status(a, "w2", std::nullopt), "decisions of another workstream's work");
}

class LegacyWorkLookupTest : public workstream::testing::WorkstreamStore {};

// With the legacy catalog the project has one workstream, whose id is derived from the project id
// so that a grant can name it.
TEST_F(LegacyWorkLookupTest, ReadsCheckNoScope) {
  add_work(W1, "w1");
  ASSERT_TRUE(schema::create_legacy_catalog(c(), P));
  const std::string main = schema::legacy_workstream_id(P);
  scoped_read::ReadPermission permission{P, "tester", {{main, 1, true, false, false}}};
  auto read = scoped_read::open_scoped_read(store, P, permission, {}, opening::memory_copy_limit());
  ASSERT_TRUE(read) << read.error().display();
  // References are not checked, whatever their kind.
  auto delta = work_delta_since(*read, "w1", std::nullopt, {}, {{"claims", W2}});
  // A "claims" reference is refused in a read of workstream A but accepted here, even with W2,
  // which this test never adds.
  ASSERT_TRUE(delta) << delta.error().display();
  EXPECT_TRUE(delta->scope_gaps.empty());
  auto evidence = work_evidence_status(*read, "w1", std::nullopt, std::nullopt);
  ASSERT_TRUE(evidence) << evidence.error().display();
  auto executions = list_work_executions(*read, "w1", std::nullopt);
  ASSERT_TRUE(executions) << executions.error().display();
  EXPECT_TRUE(executions->empty());
}

}  // namespace
}  // namespace kiv::store::scoped_context
