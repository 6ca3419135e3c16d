/*
 * Follows one session of workstream A from having no checkpoint to having its own, and checks that
 * workstream B is refused. Rows are written directly, and a fresh read is opened after they
 * change.
 */
#include "store/scoped_context/session_recovery_checkpoint.hpp"

#include <gtest/gtest.h>

#include "store/opening/store_open.hpp"
#include "store/workstream/testing/workstream_fixture.hpp"

namespace kiv::store::scoped_context {
namespace {

using scoped_read::ScopedRead;
using workstream::testing::exec_ok;
using workstream::testing::id26;
using workstream::testing::workstream_message;

class SessionRecoveryCheckpointTest : public workstream::testing::WorkstreamStore {
 protected:
  void SetUp() override {
    WorkstreamStore::SetUp();
    // Ownership must be declared before the binding below, which copies its revision from
    // workstream_ownership; with no row there the SELECT would insert nothing.
    declare_two();
    add_session(S1, W1);
    // Bound under the work item's current ownership, so the session agrees with its work.
    exec_ok(
        c(),
        "INSERT INTO session_workstreams(project_id,session_id,work_item_id,workstream_id,ownership_revision,"
        "authority_version) SELECT ?1,?2,?3,?4,revision,1 FROM workstream_ownership WHERE work_item_id=?3",
        P, S1, W1, A);
  }
  ScopedRead open(const std::string& workstream) {
    scoped_read::ReadPermission permission{P, "tester", {{workstream, 1, true, false, false}}};
    auto read = scoped_read::open_scoped_read(store, P, permission, {}, opening::memory_copy_limit());
    EXPECT_TRUE(read) << read.error().display();
    return std::move(*read);
  }
  const std::string S1 = id26("0S1");
  const std::string C1 = id26("0C1");
};

TEST_F(SessionRecoveryCheckpointTest, AResumeRecoversFromTheSessionsOwnCheckpoint) {
  // Without a checkpoint the call succeeds with an empty optional, so the result and its content
  // are asserted separately.
  ScopedRead before = open(A);
  auto none = session_recovery_checkpoint(before, S1);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);

  exec_ok(c(),
          "INSERT INTO "
          "checkpoints(id,session_id,project_revision,context_hash,digest,next_action,open_loops_json,"
          "changed_entities_json,revision,created_at) VALUES(?1,?2,0,'h','d','n','[]','[]',1,5)",
          C1, S1);
  // The checkpoint row names its session, and the session row names its latest checkpoint; the
  // test sets both links.
  exec_ok(c(), "UPDATE sessions SET last_checkpoint_id=?1 WHERE id=?2", C1, S1);
  ScopedRead a = open(A);
  auto own = session_recovery_checkpoint(a, S1);
  ASSERT_TRUE(own) << own.error().display();
  ASSERT_TRUE(*own);
  EXPECT_EQ((*own)->id, C1);

  // The session and checkpoint both exist by now, so the denial can only come from B's scope.
  ScopedRead b = open(B);
  auto hidden = session_recovery_checkpoint(b, S1);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(workstream_message(hidden.error()), "workstream access denied");
}

}  // namespace
}  // namespace kiv::store::scoped_context
