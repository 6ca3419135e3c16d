#include "context/compile/compile_entries.hpp"

#include <gtest/gtest.h>

namespace kiv::context::compile {
namespace {

using request::ContextRequest;
using request::DeltaBaseline;

TEST(CompileEntries, BranchEntryRefusesInOrderBeforeAnyRead) {
  ContextRequest request = request::default_context_request();
  auto prepared = prepare_branch_request("spike", request);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->delta_baseline, DeltaBaseline::branch_fork());

  struct Case {
    ContextRequest request;
    core::ErrorKind kind;
    std::string_view text;
  };
  ContextRequest with_branch = request;
  with_branch.branch_id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  // A checkpoint baseline is refused before the validity check would see the zero budget.
  ContextRequest checkpoint = request;
  checkpoint.delta_baseline = DeltaBaseline::checkpoint("01ARZ3NDEKTSV4RRFFQ69G5FAV");
  checkpoint.token_budget = 0;
  ContextRequest revision = request;
  revision.delta_baseline = DeltaBaseline::at_revision(3);
  ContextRequest secret = with_branch;
  secret.intent = "deploy with AKIAIOSFODNN7EXAMPLE";
  const Case cases[] = {
      {with_branch, core::ErrorKind::InvalidInput, "use only one branch selector"},
      {checkpoint, core::ErrorKind::InvalidInput,
       "named branch context/delta uses the fork baseline; use context compile/delta for a checkpoint or "
       "revision baseline"},
      {revision, core::ErrorKind::InvalidInput, "named branch context/delta uses the fork baseline"},
      {secret, core::ErrorKind::RuleViolation, "sensitive content is not accepted"},
  };
  for (const Case& c : cases) {
    auto result = prepare_branch_request("spike", c.request);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind, c.kind) << result.error().text;
    EXPECT_EQ(result.error().text.rfind(c.text, 0), 0u) << result.error().text;
  }
  EXPECT_FALSE(screen_context_request(secret));
  EXPECT_TRUE(screen_context_request(request));
}

TEST(CompileEntries, CanonicalRequestIgnoresOrderAndRepeatsOfLists) {
  ContextRequest a = request::default_context_request();
  a.paths = std::vector<std::string>{"src/b", "src/a", "src/b"};
  a.goal_keys = {"g2", "g1"};
  ContextRequest b = a;
  b.paths = std::vector<std::string>{"src/a", "src/b"};
  b.goal_keys = {"g1", "g2", "g1"};
  EXPECT_EQ(canonical_request_value(a), canonical_request_value(b));
  EXPECT_TRUE(canonical_request_value(a)["tags"].is_null());
  b.token_budget = 6000;
  EXPECT_NE(canonical_request_value(a), canonical_request_value(b));
}

TEST(CompileEntries, RuleScopeAndNoWorkDiagnostic) {
  ContextRequest request = request::default_context_request();
  store::sessions::SessionRecord session;
  session.agent_id = "agent-b";
  EXPECT_EQ(rule_scope_request(request, session).agent_id, "agent-b");
  EXPECT_FALSE(rule_scope_request(request, std::nullopt).agent_id);
  request.agent_id = "agent-a";
  EXPECT_EQ(rule_scope_request(request, session).agent_id, "agent-a");

  EXPECT_EQ(no_work_diagnostic("demo", "01HZX3V8K9Q2M4N6P7R8S9T0VA", 4, kUnresolvedWorkKey),
            "CONTEXT INCOMPLETE\nProject: demo [01HZX3V8K9Q2M4N6P7R8S9T0VA] r4\nRequested work: (unresolved "
            "work)\nNo unambiguous active work projection was resolved. Run kiv intake inspect --json for "
            "source-backed organization actions, then specify a current --work key.\n");
}

}  // namespace
}  // namespace kiv::context::compile
