/*
 * Runs compile_work_context on a project with a recorded session and compares the results of
 * different request settings. Context hashes tell whether two compiles gave the same context, and
 * the optional waits tell whether the session's lineage was read.
 */
#include "runtime/working_context/context_compile.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime/testing/session_project.hpp"
#include "runtime/testing/session_waits.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::working_context {
namespace {

class ContextCompileTest : public testing::SessionProjectTest {
 protected:
  core::Result<CompiledWorkContext> compile(const ContextCompileRequest& request) {
    // Looked up on every call, so a compile uses the project record as the store holds it at that
    // moment.
    auto project = store::sources::find_project_by_root(store_, root_);
    EXPECT_TRUE(project) << project.error().display();
    const OpenedRead read{.store = store_, .project = *project, .root = root_};
    return compile_work_context(read, request);
  }
  CompileInput session_input() const { return {.session = session_}; }
};

// A named branch is reached from its fork only on that road; without a name
// both roads compile the same context.
TEST_F(ContextCompileTest, OnlyTheForkRoadCompilesANamedBranchFromItsFork) {
  auto selected = compile({.input = session_input()});
  ASSERT_TRUE(selected) << selected.error().display();
  auto unnamed = compile({.input = session_input(), .branch = BranchRoad::FromFork});
  ASSERT_TRUE(unnamed) << unnamed.error().display();
  ASSERT_TRUE(selected->context.work_context && unnamed->context.work_context);
  EXPECT_EQ(unnamed->context.work_context->context_hash, selected->context.work_context->context_hash);

  CompileInput named = session_input();
  // A name and not a ULID: the fork road takes either, while the other road would pass this text
  // on as a branch id.
  named.branch = "main";
  auto forked = compile({.input = named, .branch = BranchRoad::FromFork});
  ASSERT_TRUE(forked) << forked.error().display();
  ASSERT_TRUE(forked->context.completeness.branch_context);
  EXPECT_EQ(forked->context.completeness.branch_context->name, "main");
  // The session is the same in both compiles, so the difference comes from the branch and its
  // road.
  EXPECT_NE(forked->context.work_context->context_hash, selected->context.work_context->context_hash);
}

// The waits of the session's lineage are read only when asked, and only for a
// context that belongs to a session.
TEST_F(ContextCompileTest, ContinuityIsTheSessionsWaitsWhenAsked) {
  // Recorded before the first compile, so the unset waits there mean "not asked" and not "none
  // exist".
  testing::record_wait_event(store_, project_, session_, "01HZX3V8K9Q2M4N6P7R8S9T0WA", "mcp.wait_created",
                             "waiting_user");
  auto without = compile({.input = session_input()});
  ASSERT_TRUE(without) << without.error().display();
  EXPECT_FALSE(without->waits);

  auto with = compile({.input = session_input(), .continuity = true});
  ASSERT_TRUE(with) << with.error().display();
  ASSERT_TRUE(with->waits);
  ASSERT_EQ(with->waits->size(), 1u);
  EXPECT_EQ(with->waits->front().status, "waiting_user");

  // The wait is still in the store, but a detached context has no session whose lineage could be
  // read. The result is unset waits, not an empty list.
  auto detached = compile({.input = {.work = "a", .detached = true}, .continuity = true});
  ASSERT_TRUE(detached) << detached.error().display();
  EXPECT_FALSE(detached->context.session_id);
  EXPECT_FALSE(detached->waits);
}

}  // namespace
}  // namespace kiv::runtime::working_context
