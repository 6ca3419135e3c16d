/*
 * Checks the branch gate against a fake store, and the JSON form of what it returns. Error
 * messages and JSON are compared as whole strings, so a change of wording or key order fails here.
 */
#include "context/branch/branch_context.hpp"

#include <gtest/gtest.h>

#include "context/testing/fake_context_reads.hpp"
#include "core/codec/record.hpp"
#include "core/json/value.hpp"

namespace kiv::context::branch {
namespace {

constexpr const char* kBranch = "01HZX3V8K9Q2M4N6P7R8S9T0B1";

TEST(BranchContext, MainLineReadsNothing) {
  testing::FakeContextReads store;
  reads::ProjectRecord project{"01HZX3V8K9Q2M4N6P7R8S9T0VA", "demo", "Demo", "/p", std::nullopt, 12};
  auto main = resolve_branch_context(store, project, std::nullopt);
  ASSERT_TRUE(main);
  EXPECT_EQ(store.reads, 0);
  // The JSON expectation below is built from the same constants and would not notice a rewording;
  // the fixed sizes catch one that changes the length.
  EXPECT_EQ(main->source_basis.size(), 87u);
  EXPECT_EQ(main->runtime_scope.size(), 81u);
  // Absent members appear as null instead of being left out, and the keys come in alphabetical
  // order.
  EXPECT_EQ(core::json::compact(*serialize_branch_context(*main)),
            R"({"branch_id":null,"branch_revision":null,"creation_event_id":null,"fork_project_revision":0,)"
            R"("git_binding":null,"git_ref":null,"name":"main","parent_branch_id":null,"runtime_scope":")" +
                std::string(kRuntimeScope) + R"(","source_basis":")" + std::string(kSourceBasis) + R"("})");
}

TEST(BranchContext, BranchChecks) {
  testing::FakeContextReads store;
  reads::ProjectRecord project{"01HZX3V8K9Q2M4N6P7R8S9T0VA", "demo", "Demo", "/p", std::nullopt, 12};
  reads::CheckedBranch b;
  // Fork and project both stand at revision 12, the highest fork the gate lets through.
  b.branch = {kBranch, project.id, "feature", std::nullopt, "refs/heads/f", 12, "active", 2};
  store.branches = {b};
  auto ok = resolve_branch_context(store, project, std::string(kBranch));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->name, "feature");
  EXPECT_EQ(ok->branch_revision, 2u);
  EXPECT_FALSE(ok->creation_event_id);

  // One revision lower, the fork at 12 lies past the project's 11.
  project.project_revision = 11;
  EXPECT_EQ(resolve_branch_context(store, project, std::string(kBranch)).error().display(),
            "invalid input: branch has an invalid fork revision or parent");
  // The status is checked first.
  store.branches[0].branch.status = "merged";
  // The project is still at 11, so the fork check would refuse this branch too; the message shows
  // which check ran.
  EXPECT_EQ(
      resolve_branch_context(store, project, std::string(kBranch)).error().display(),
      "invalid transition: branch 01HZX3V8K9Q2M4N6P7R8S9T0B1 is merged; execution context requires an active "
      "branch");
  // With the revision and status good again, only the branch being its own parent is left to
  // refuse.
  project.project_revision = 12;
  store.branches[0].branch.status = "active";
  store.branches[0].branch.parent_branch_id = kBranch;
  EXPECT_EQ(resolve_branch_context(store, project, std::string(kBranch)).error().display(),
            "invalid input: branch has an invalid fork revision or parent");
  // The fake holds no such branch, so the error comes from the load, before any check of the row.
  EXPECT_EQ(
      resolve_branch_context(store, project, std::string("01HZX3V8K9Q2M4N6P7R8S9T0B9")).error().display(),
      "not found: work branch 01HZX3V8K9Q2M4N6P7R8S9T0B9");
}

TEST(BranchContext, GitBindingValueForm) {
  BranchContext c;
  // The resolved ref is left empty to cover a null inside the binding, both written and read back.
  c.git_binding = core::GitRefBinding{"main", std::nullopt, std::string(40, 'a'), "/repo", 5};
  auto v = serialize_branch_context(c);
  ASSERT_TRUE(v);
  EXPECT_EQ(
      core::json::compact((*v)["git_binding"]),
      R"({"commit_sha":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","observed_at":5,"repository_root":"/repo",)"
      R"("requested_ref":"main","resolved_ref":null})");
  auto back = core::codec::read<BranchContext>(*v);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, c);
  // The byte 0xff never occurs in UTF-8. The escape ends before `p`, which is not a hex digit.
  c.git_binding->repository_root = "/re\xffpo";
  EXPECT_EQ(serialize_branch_context(c).error().display(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace kiv::context::branch
