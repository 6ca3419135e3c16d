/*
 * Registers executions through the journal fixture, then reads them back through a scoped read as
 * the owning workstream and as another one. It covers order, current state, the branch filter and
 * refusal.
 */
#include "store/scoped_context/session_context.hpp"

#include <gtest/gtest.h>

#include "store/executions/testing/execution_fixture.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::store::scoped_context {
namespace {

using workstream::testing::id26;

class SessionContextTest : public executions::testing::ExecutionJournalTest {
 protected:
  // The permission names one workstream, which decides whether w1 can be resolved.
  scoped_read::ScopedRead open(const std::string& workstream) {
    scoped_read::ReadPermission permission{P, "tester", {{workstream, 1, true, false, false}}};
    auto read = scoped_read::open_scoped_read(store, P, permission, {}, opening::memory_copy_limit());
    EXPECT_TRUE(read) << read.error().display();
    return std::move(*read);
  }
};

TEST_F(SessionContextTest, ExecutionsOfVisibleWorkOnTheBranchInTheirLatestState) {
  auto first = reg(managed("op-1"));
  ASSERT_TRUE(first) << first.error().display();
  auto second = reg(managed("op-2"));
  ASSERT_TRUE(second) << second.error().display();
  // Only the first execution moves on after registration, so its state shows whether the result
  // comes from the current record or from the registration event.
  auto starting = mark_execution_starting(store, P, revision(), first->execution.id, worker);
  ASSERT_TRUE(starting) << starting.error().display();

  scoped_read::ScopedRead a = open(A);
  auto context = resolve_session_context(a, "w1", std::nullopt);
  ASSERT_TRUE(context) << context.error().display();
  ASSERT_EQ(context->executions.size(), 2u);
  // Registration order holds although the first execution was changed last.
  EXPECT_EQ(context->executions[0].id, first->execution.id);
  EXPECT_EQ(context->executions[0].state, executions::ExecutionState::Starting);
  EXPECT_EQ(context->executions[1].id, second->execution.id);

  // Another branch has none; work outside the scope is refused like missing work.
  auto other_branch = resolve_session_context(a, "w1", id26("0B9"));
  // A branch without executions is an empty success, not an error: the work item is visible and
  // merely has nothing there.
  ASSERT_TRUE(other_branch) << other_branch.error().display();
  EXPECT_TRUE(other_branch->executions.empty());
  scoped_read::ScopedRead b = open(B);
  auto hidden = resolve_session_context(b, "w1", std::nullopt);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().kind, core::ErrorKind::Workstream);
}

}  // namespace
}  // namespace kiv::store::scoped_context
