/*
 * Runs assess_completeness over a fixture of facts that starts complete, and checks how each
 * altered fact changes the verdict, the issue list and the flags. Facts owns the records and
 * assess() lends them out for one call. The table tests apply a small lambda to a new Facts, so a
 * case holds just its difference from the complete state. The later tests cover flags that move
 * without an issue, collapsing of repeated source issues, refusal of facts that do not match each
 * other, and the exact JSON form of the result.
 */
#include "context/assessment/completeness.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "context/testing/fake_context_reads.hpp"
#include "context/testing/project_ids.hpp"
#include "core/json/value.hpp"

namespace kiv::context::assessment {
namespace {

using core::SourceFreshness;
using core::WorkStatus;
using testing::make_source;
using testing::make_work_item;

using testing::kProject;
const std::string kWorkSource = "01HZX3V8K9Q2M4N6P7R8S9T0W1";
const std::string kRulesSource = "01HZX3V8K9Q2M4N6P7R8S9T0W2";
// Serves two purposes: the id of a third source with decisions in it, and a well-formed id that
// differs from kProject where a test needs a foreign project.
const std::string kDepSource = "01HZX3V8K9Q2M4N6P7R8S9T0W3";

core::ProjectionMeta meta(std::string id, std::string key) {
  core::ProjectionMeta m;
  m.id = std::move(id);
  m.external_key = std::move(key);
  return m;
}

// The facts of one compile, owned here and lent to the assessment. Starts complete.
struct Facts {
  // Revision 8 is repeated in the work item, rules, dependencies and refresh below. These must
  // agree, since the assessment refuses a work item or a refresh report that carries another
  // revision.
  reads::ProjectRecord project{kProject, "proj", "Project", "/p", std::nullopt, 8};
  std::optional<std::string> branch_id;
  std::string work_key = "W-1";
  // Must stay declared before `work`: members are initialised in declaration order, and the
  // initialiser of `work` reads sources[0]. The rules source is last, so the cases drop it with
  // pop_back().
  std::vector<values::SourceRecord> sources{make_source(kWorkSource, "ledger"),
                                            make_source(kRulesSource, "rules")};
  // The work item carries its own source record, so a case that makes the ledger stale has to
  // change both sources[0] and work->source.
  std::optional<reads::SourcedWorkItem> work =
      make_work_item("01HZX3V8K9Q2M4N6P7R8S9T0X1", "W-1", WorkStatus::Ready, sources[0], 8);
  std::optional<rules::RulesReport> rules = rules::RulesReport{.project_id = kProject, .project_revision = 8};
  std::optional<DependencyResolution> dependencies =
      DependencyResolution{.project_id = kProject,
                           .project_revision = 8,
                           .work_item_id = "01HZX3V8K9Q2M4N6P7R8S9T0X1",
                           .work_item_key = "W-1"};
  // In order: the project, its revision, no sources awaiting projection, no source issues, and a
  // refresh that succeeded.
  std::optional<SourceRefreshReport> refresh = SourceRefreshReport{kProject, 8, 0, {}, true};

  // The rules report names the work item it was made for, and that key has to match work_key. It
  // sits in a nested record, so it is set here and not in the initialiser above.
  Facts() { rules->work.meta.external_key = "W-1"; }

  core::Result<CompletenessAssessment> assess() const {
    // An absent optional is passed as a null pointer, which is how a case says that a fact was not
    // available. The pointers lead into this object, so they are good only while it lives.
    return assess_completeness(CompletenessFacts{
        project, branch_id, work_key, sources, work ? &*work : nullptr, rules ? &*rules : nullptr,
        dependencies ? &*dependencies : nullptr, refresh ? &*refresh : nullptr});
  }
};

// Keeps the order of the issues, so comparing the result checks their sequence as well as their
// presence.
std::vector<std::string> codes(const CompletenessAssessment& a) {
  std::vector<std::string> out;
  for (const auto& i : a.issues) out.push_back(i.code);
  return out;
}

TEST(CompletenessTest, CompleteFactsGiveACompleteVerdict) {
  auto a = Facts().assess();
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_TRUE(a->complete);
  EXPECT_EQ(a->status, "CONTEXT COMPLETE");
  EXPECT_TRUE(a->issues.empty());
  // Pins the length of the fixed scope sentence; ValueFormIsFrozen spells out its text, so a
  // change of wording has to be made in both places.
  EXPECT_EQ(a->assessment_scope.size(), 210u);
  EXPECT_EQ(a->freshness_basis, "source_refresh_at_project_revision");
}

struct Case {
  std::string name;
  std::function<void(Facts&)> change;
  std::vector<std::string> issue_codes;  // in the assessment's order
  std::string first_reason;              // empty: not checked
};

// The expected codes of each case stand in ascending order, whatever order the facts were changed
// in. first_reason therefore belongs to the code that sorts first.
TEST(CompletenessTest, ShortcomingsBecomeOrderedIssues) {
  const std::vector<Case> cases = {
      {"no refresh report",
       [](Facts& f) { f.refresh.reset(); },
       {"source_refresh_missing"},
       "No Source refresh was performed for this assessment"},
      {"one source awaits projection",
       [](Facts& f) { f.refresh->sources_awaiting_projection = 1; },
       {"source_projection_pending"},
       "1 sources await projection"},
      {"refresh did not complete",
       [](Facts& f) { f.refresh->source_refresh_ok = false; },
       {"source_refresh_failed"},
       "Source refresh did not complete"},
      {"stale work source",
       [](Facts& f) {
         // One stale source yields four issues, because the acceptance, the work state and the
         // dependencies are all read from the ledger as well as the source being stale itself.
         f.sources[0].freshness = SourceFreshness::Stale;
         f.work->source.freshness = SourceFreshness::Stale;
       },
       {"acceptance_missing_or_stale", "dependency_source_not_fresh", "source_not_fresh",
        "work_state_incomplete"},
       ""},
      {"source issue in the work's domain",
       [](Facts& f) {
         // The part before the bar matches the domain of the work item's source. The issue
         // therefore casts doubt on the work item's own facts too, though the source record still
         // says Fresh.
         f.refresh->source_issues.push_back({"ledger|work.md", std::nullopt, "E", "broken", {}});
       },
       {"acceptance_missing_or_stale", "dependency_source_not_fresh", "source_refresh_failed",
        "work_state_incomplete"},
       ""},
      {"a source that kept changing through every read of the refresh",
       [](Facts& f) {
         // The raw conflict message is replaced by one that names the source and tells the user to
         // run the command again. Another code is shown as it came, such as "E: bad" in
         // RepeatedSourceIssuesCollapse.
         f.refresh->source_issues.push_back(
             {"rules|rules.md",
              "file:///p/rules.md",
              "SourceConflict",
              "source fingerprint conflict: source changed while parsing; reindex required",
              {}});
       },
       {"source_refresh_failed"},
       "source file:///p/rules.md changed while it was read; nothing was changed, run the command again"},
      {"blank acceptance entry",
       [](Facts& f) {
         // One whitespace entry is enough to raise the issue, even beside a good one.
         f.work->item.acceptance = {"ok", "  "};
       },
       {"acceptance_missing_or_stale"},
       ""},
      {"blocked with a blank blocker",
       [](Facts& f) {
         // Blocked work needs a reason, and a blocker of spaces counts as none.
         f.work->item.status = WorkStatus::Blocked;
         f.work->item.blocker = "  ";
       },
       {"work_state_incomplete"},
       ""},
      {"unavailable rules source",
       [](Facts& f) { f.sources[1].freshness = SourceFreshness::Unavailable; },
       {"source_not_fresh"},
       "rules.md is Unavailable"},
      {"no rules source", [](Facts& f) { f.sources.pop_back(); }, {"rules_source_missing"}, ""},
      {"minimal profile needs no rules source",
       [](Facts& f) {
         // The same removal raises rules_source_missing in the case before; the minimal profile in
         // the remaining source's config is what lifts the requirement.
         f.sources.pop_back();
         f.sources[0].config = core::Json{{"context_profile", "minimal"}};
       },
       {},
       ""},
      {"no work item",
       [](Facts& f) {
         f.work.reset();
         f.dependencies.reset();
       },
       {"work_item_not_found"},
       "No active source projection identifies this work item"},
      {"missing dependency and cycle",
       [](Facts& f) {
         // The cycle is expected first although the missing dependency is set first, so its reason
         // is the one checked.
         f.dependencies->missing_dependencies = {"W-9"};
         f.dependencies->dependency_cycles = {"W-1"};
       },
       {"dependency_cycle", "required_dependency_missing"},
       "Required dependency participates in a cycle"},
      {"uncertain decision",
       [](Facts& f) {
         // The reasons of one decision are joined with "; " into a single issue, so {"a", "b"}
         // reads "a; b".
         f.dependencies->uncertain_decisions.push_back(
             {meta("01HZX3V8K9Q2M4N6P7R8S9T0D1", "D-1"), {"a", "b"}});
       },
       {"decision_unresolved"},
       "a; b"},
      {"stale decisions source",
       [](Facts& f) { f.sources.push_back(make_source(kDepSource, "decisions", SourceFreshness::Stale)); },
       {"decision_source_not_fresh", "source_not_fresh"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Facts for each case keeps one change from leaking into the next.
    Facts f;
    c.change(f);
    auto a = f.assess();
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(codes(*a), c.issue_codes);
    if (!c.first_reason.empty()) {
      // Stops this test before issues[0] is read from an empty list.
      ASSERT_FALSE(a->issues.empty());
      EXPECT_EQ(a->issues[0].reason, c.first_reason);
    }
    // Holds for the cases in this table. An issue does not always make the context incomplete, as
    // RepeatedSourceIssuesCollapse shows.
    bool expect_complete = c.issue_codes.empty();
    EXPECT_EQ(a->complete, expect_complete);
    EXPECT_EQ(a->status, expect_complete ? "CONTEXT COMPLETE" : "CONTEXT INCOMPLETE");
  }
}

TEST(CompletenessTest, FlagsFollowTheFactsWithoutAnIssueOfTheirOwn) {
  Facts no_refresh;
  no_refresh.refresh.reset();
  auto a = no_refresh.assess();
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->source_fresh);
  EXPECT_FALSE(a->source_refresh_performed);
  EXPECT_EQ(a->freshness_basis, "last_recorded_projection_only");

  Facts no_work;
  no_work.work.reset();
  no_work.dependencies.reset();
  a = no_work.assess();
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->dependencies_complete);
  EXPECT_FALSE(a->decision_context_complete);
  // Without a work item its evidence cannot be judged, which is recorded as a gap under the
  // requested key and not as a further issue.
  ASSERT_EQ(a->evidence_gaps.size(), 1u);
  EXPECT_EQ(a->evidence_gaps[0].code, "work_context_unavailable");
  EXPECT_EQ(a->evidence_gaps[0].reference, "W-1");

  // An unresolved dependency in a known, current state is listed and raises nothing.
  Facts known;
  DependencyView b{meta("01HZX3V8K9Q2M4N6P7R8S9T0X2", "W-2"),
                   "B",
                   WorkStatus::Ready,
                   "ready",
                   "start",
                   std::nullopt,
                   SourceFreshness::Fresh};
  // Points the dependency at the ledger source, which is in the list and fresh; this is what makes
  // its state current.
  b.meta.source_ref.source_id = kWorkSource;
  known.dependencies->unresolved_dependencies.push_back(b);
  // An unavailable dependency is listed by its id behind "dependency:", after the key of the
  // unresolved one. It does raise an issue, the only one expected here.
  known.dependencies->unavailable_dependencies.push_back({"01HZX3V8K9Q2M4N6P7R8S9T0E1", "W-2"});
  a = known.assess();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->unresolved_required_dependencies,
            (std::vector<std::string>{"W-2", "dependency:01HZX3V8K9Q2M4N6P7R8S9T0E1"}));
  EXPECT_EQ(codes(*a), std::vector<std::string>{"required_dependency_unavailable"});
}

TEST(CompletenessTest, RepeatedSourceIssuesCollapse) {
  Facts f;
  // No source of the goals domain is among the facts. The two equal entries give one issue, and
  // the context still counts as complete.
  f.refresh->source_issues = {{"goals|g.md", "g.md", "E", "bad", {}}, {"goals|g.md", "g.md", "E", "bad", {}}};
  auto a = f.assess();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->issues.size(), 1u);
  EXPECT_EQ(a->issues[0].reference, "g.md");
  EXPECT_EQ(a->issues[0].reason, "E: bad");
  EXPECT_TRUE(a->source_fresh);  // a source issue does not clear the flag by itself
  EXPECT_TRUE(a->complete);
}

TEST(CompletenessTest, FactsThatDoNotBelongTogetherAreRefused) {
  // The sides of a revision conflict depend on the fact: a refresh report at 7 is the expected
  // side against the project's 8, while a work item at 7 is the actual side against an expected 8.
  const std::vector<std::pair<std::function<void(Facts&)>, std::string>> cases = {
      {[](Facts& f) { f.refresh->project_revision = 7; }, "revision conflict: expected 7, actual 8"},
      {[](Facts& f) { f.work->project_revision = 7; }, "revision conflict: expected 8, actual 7"},
      {[](Facts& f) { f.refresh->project_id = kDepSource; },
       "invalid input: freshness report belongs to another project"},
      {[](Facts& f) { f.rules->branch_id = "01HZX3V8K9Q2M4N6P7R8S9T0B1"; },
       "invalid input: completeness facts must refer to the same project, work and branch"},
      {[](Facts& f) { f.dependencies->work_item_key = "W-2"; },
       "invalid input: completeness facts must refer to the same project, work and branch"},
  };
  for (const auto& [change, text] : cases) {
    Facts f;
    change(f);
    auto a = f.assess();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().display(), text);
  }
}

// The assessment enters the compile's hashed request value: its form is frozen.
TEST(CompletenessTest, ValueFormIsFrozen) {
  Facts f;
  // Two shortcomings are set so that the frozen text covers filled issues: two waiting sources
  // clear source_fresh, and the empty next action clears work_state_complete.
  f.refresh->sources_awaiting_projection = 2;
  f.work->item.next_action = "";
  auto a = f.assess();
  ASSERT_TRUE(a);
  auto value = serialize_completeness(*a);
  ASSERT_TRUE(value);
  // Compares the whole text, so a renamed, added or dropped key fails the test. An absent
  // branch_id is written as null.
  EXPECT_EQ(
      core::json::compact(*value),
      R"({"acceptance_complete":true,"assessment_scope":"Completeness of current required context facts and )"
      R"(associations. Known unresolved dependencies and evidence gaps are retained; this does not certify )"
      R"(task completion, verification execution or release readiness.","branch_id":null,"complete":false,)"
      R"("decision_context_complete":true,"dependencies_complete":true,"evidence_gaps":[],)"
      R"("freshness_basis":"source_refresh_at_project_revision","goal_context_complete":null,"issues":[)"
      R"({"code":"source_projection_pending","field":"source_fresh","reason":"2 sources await projection",)"
      R"("reference":"proj"},{"code":"work_state_incomplete","field":"work_state_complete","reason":"Status )"
      R"(and next action must be known/current; blocked work needs a reason","reference":"W-1"}],)"
      R"("project_id":"01HZX3V8K9Q2M4N6P7R8S9T0VA","project_revision":8,"rules_complete":true,)"
      R"("source_fresh":false,"source_refresh_performed":true,"source_versions":[{"fingerprint":"sha256:)"
      R"(aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","freshness":"fresh","id":)"
      R"("01HZX3V8K9Q2M4N6P7R8S9T0W1","locator":"ledger.md","revision":1},{"fingerprint":"sha256:)"
      R"(aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","freshness":"fresh","id":)"
      R"("01HZX3V8K9Q2M4N6P7R8S9T0W2","locator":"rules.md","revision":1}],"status":"CONTEXT INCOMPLETE",)"
      R"("unresolved_required_dependencies":[],"work_item_found":true,"work_item_key":"W-1",)"
      R"("work_state_complete":false})");
  // branch_context has no key in the text above; it appears only once it is set.
  a->branch_context = branch::BranchContext{};
  value = serialize_completeness(*a);
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->contains("branch_context"));
}

}  // namespace
}  // namespace kiv::context::assessment
