/*
 * Exercises what a compile returns without a work item, the request value it hashes and the issues
 * a workstream adds. The NoWork fixture owns a fake store and the objects that NoWorkFacts refers
 * to, so its tests go through one compile helper and vary only the budget or what the fake does on
 * a project read. The other two suites need no store: they hand plain structs to
 * compile_request_value and add_workstream_issues and check the JSON or the assessment that comes
 * out.
 */
#include "context/compile/work_context.hpp"

#include <gtest/gtest.h>

#include "context/budget/token_count.hpp"
#include "context/compile/compile_entries.hpp"
#include "context/testing/fake_context_reads.hpp"
#include "core/error_details.hpp"

namespace kiv::context::compile {
namespace {

// Compared as a whole, so the key, id and revision in it must match what the fixture constructor
// sets: demo, the project id and r5.
constexpr std::string_view kDiagnostic =
    "CONTEXT INCOMPLETE\nProject: demo [01HZX3V8K9Q2M4N6P7R8S9T0VA] r5\nRequested work: (unresolved "
    "work)\nNo "
    "unambiguous active work projection was resolved. Run kiv intake inspect --json for source-backed "
    "organization actions, then specify a current --work key.\n";

struct NoWork : ::testing::Test {
  testing::FakeContextReads store;
  std::optional<std::string> branch_id;
  branch::BranchContext branch;
  std::vector<values::SourceRecord> sources;
  assessment::SourceRefreshReport refresh;

  NoWork() {
    store.project.id = "01HZX3V8K9Q2M4N6P7R8S9T0VA";
    store.project.external_key = "demo";
    store.project.project_revision = 5;
    // The report carries the same project and revision as the store's row, so the starting state
    // has no conflict; a test makes one by moving the store alone.
    refresh.project_id = store.project.id;
    refresh.project_revision = 5;
    refresh.source_refresh_ok = true;
  }

  core::Result<CompiledContext> compile(uint64_t budget) {
    // The row as read at the start; the store's own may move meanwhile.
    const reads::ProjectRecord project = store.project;
    return compile_without_work(store, NoWorkFacts{.project = project,
                                                   .branch_id = branch_id,
                                                   .branch = branch,
                                                   .sources = sources,
                                                   .refresh = refresh,
                                                   .work_key_text = std::string(kUnresolvedWorkKey),
                                                   .selection_basis = "none",
                                                   .goal_selection_basis = "project_primary_goal_sources",
                                                   .session_id = std::nullopt,
                                                   .token_budget = budget});
  }
};

TEST_F(NoWork, GivesTheDiagnosticAndNoWorkContext) {
  core::Result<CompiledContext> compiled = compile(4000);
  ASSERT_TRUE(compiled) << compiled.error().text;
  EXPECT_EQ(compiled->diagnostic_text, std::string(kDiagnostic));
  EXPECT_FALSE(compiled->work_context);
  EXPECT_FALSE(compiled->delta_after_revision);
  EXPECT_EQ(compiled->level, "L1");
  EXPECT_FALSE(compiled->completeness.complete);
  EXPECT_TRUE(compiled->completeness.branch_context);
  // The JSON form is checked as well: no work context reads as null, and no omitted references as
  // an empty array.
  core::Result<core::Json> value = serialize_compiled_context(*compiled);
  ASSERT_TRUE(value);
  EXPECT_TRUE((*value)["work_context"].is_null());
  EXPECT_EQ((*value)["omitted_refs"], core::Json::array());
}

// Walks the budget across its limit: one token less than the diagnostic needs is refused, the
// exact count passes, so the limit is inclusive.
TEST_F(NoWork, RefusesABudgetBelowTheDiagnosticAndAMovedProject) {
  uint64_t tokens = budget::count_tokens(kDiagnostic);
  core::Result<CompiledContext> compiled = compile(tokens - 1);
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error().kind, core::ErrorKind::BudgetExceeded);
  const auto* details = compiled.error().details<core::BudgetExceededDetails>();
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->required, tokens);
  EXPECT_TRUE(compile(tokens));

  // The helper copies the row at revision 5 before the call, and the hook then makes the read
  // inside the call see 6. The budget stays at the exact fit, which has just passed, so the move
  // is the only new reason to fail.
  store.on_project_read = [](reads::ProjectRecord& project) { project.project_revision = 6; };
  compiled = compile(tokens);
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error().kind, core::ErrorKind::RevisionConflict);
}

}  // namespace
}  // namespace kiv::context::compile

namespace kiv::context::compile {
namespace {

// The same facts are compiled twice, first without a boundary and then with scoped_sources set, so
// a difference between the two values comes from that pointer.
TEST(RequestValue, CanonicalRequestAndTheScopedCut) {
  request::ContextRequest request = request::default_context_request();
  // Out of order and with a repeat: b, a, b must come out as a, b, so that two requests for the
  // same paths hash alike.
  request.paths = std::vector<std::string>{"b", "a", "b"};
  rules::RulesReport rules;
  delta::WorkDelta delta;
  delta.after_revision = 9;
  assessment::CompletenessAssessment completeness;
  completeness.status = "CONTEXT INCOMPLETE";
  completeness.unresolved_required_dependencies = {"W-2"};
  std::vector<OmittedRef> omitted = {{.reference = "r", .kind = "rule", .reason = "why", .count = 1}};
  RequestValueFacts facts{.request = request,
                          .rules = rules,
                          .selection_basis = "source_current",
                          .goal_selection_basis = "project_primary_goal_sources",
                          .session_id = std::nullopt,
                          .delta = delta,
                          .completeness = completeness,
                          .omitted_refs = omitted};
  core::Result<core::Json> plain = compile_request_value(facts);
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ((*plain)["request"]["paths"], (core::Json{"a", "b"}));
  EXPECT_EQ((*plain)["delta_baseline"], 9);
  EXPECT_TRUE((*plain)["checkpoint"].is_null());
  EXPECT_TRUE((*plain)["session"].is_null());
  EXPECT_EQ((*plain)["completeness"]["status"], "CONTEXT INCOMPLETE");
  EXPECT_EQ((*plain)["omitted_refs"][0]["reference"], "r");
  EXPECT_FALSE(plain->contains("source_policies"));

  std::vector<values::SourceRecord> sources(1);
  sources[0].id = "01HZX3V8K9Q2M4N6P7R8S9T0VB";
  sources[0].adapter = "yaml";
  sources[0].config = core::Json::object();
  // The facts keep a plain pointer to this vector, so it has to stay alive until the second
  // compile returns.
  facts.scoped_sources = &sources;
  core::Result<core::Json> scoped = compile_request_value(facts);
  ASSERT_TRUE(scoped);
  const core::Json& cut = (*scoped)["completeness"];
  // The exact key count guards the cut: a field that slipped into it would change the hashed
  // value, and this line would fail.
  EXPECT_EQ(cut.size(), 11u);
  EXPECT_FALSE(cut.contains("status"));
  // W-2 was set as unresolved_required_dependencies and is read back here under the shorter name.
  EXPECT_EQ(cut["unresolved_dependencies"], (core::Json{"W-2"}));
  EXPECT_EQ((*scoped)["source_policies"][0]["adapter"], "yaml");
}

}  // namespace
}  // namespace kiv::context::compile

namespace kiv::context::compile {
namespace {

// The first call has no cause to report and must leave a complete assessment untouched. The second
// works on the same assessment with both causes and fixes their order, the inactive workstream
// before the gaps.
TEST(WorkstreamIssues, InactiveWorkstreamAndDeltaGaps) {
  assessment::CompletenessAssessment a;
  a.complete = true;
  a.work_state_complete = true;
  add_workstream_issues(a, false, {}, "W-1");
  EXPECT_TRUE(a.complete);
  EXPECT_TRUE(a.issues.empty());

  add_workstream_issues(a, true, {"gap one", "gap two"}, "W-1");
  EXPECT_FALSE(a.complete);
  EXPECT_FALSE(a.work_state_complete);
  EXPECT_EQ(a.status, "CONTEXT INCOMPLETE");
  // Three causes give two issues, because the gaps share one: gap one and gap two are joined with
  // a semicolon into a single reason.
  ASSERT_EQ(a.issues.size(), 2u);
  EXPECT_EQ(a.issues[0], (assessment::CompletenessIssue{"work_state_complete", "workstream_inactive", "W-1",
                                                        std::string(kWorkstreamInactiveReason)}));
  EXPECT_EQ(a.issues[1], (assessment::CompletenessIssue{"recent_delta", "scoped_delta_incomplete", "W-1",
                                                        "gap one; gap two"}));
}

}  // namespace
}  // namespace kiv::context::compile
