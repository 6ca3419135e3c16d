/*
 * Exercises the dependency resolution with hand-built work items, decisions and evidence, so no
 * store is opened. Each test starts from the same in-progress W-1 through `started`, then passes
 * the result to one later step: merging decisions, assessing evidence, finishing or serializing.
 * The steps share one mutable DependencyResolution, which gathers sources as it goes and has them
 * turned into sorted revisions and issues by the finish. The last test swaps in a fake project
 * read to move the revision between start and finish.
 */
#include "context/assessment/dependency_resolution.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/testing/fake_context_reads.hpp"
#include "context/testing/project_ids.hpp"
#include "core/codec/record.hpp"

namespace kiv::context::assessment {
namespace {

using core::SourceFreshness;
using core::WorkStatus;
using core::query::EvidenceCurrency;
using testing::make_source;
using testing::make_work_item;

using testing::kProject;
const std::string kLedger = "01HZX3V8K9Q2M4N6P7R8S9T0W1";
const std::string kStaleLedger = "01HZX3V8K9Q2M4N6P7R8S9T0W2";
const std::string kDecisions = "01HZX3V8K9Q2M4N6P7R8S9T0W3";
const std::string kBranch = "01HZX3V8K9Q2M4N6P7R8S9T0B1";

// `n` has to be one character: the prefix holds 25, and a ULID has 26. The trailing 9 is the
// project revision that the last test sees again as "expected 9".
reads::SourcedWorkItem item(std::string n, WorkStatus status, const values::SourceRecord& source) {
  return make_work_item("01HZX3V8K9Q2M4N6P7R8S9T0X" + n, "W-" + n, status, source, 9);
}

// The id ends in the last character of the key, so "EV-3" gives an id ending in "E3", and two keys
// with the same last character would share an id. The key must not be empty, since substr would
// then throw.
EvidenceEntry evidence(std::string key, core::EvidenceLevel level, EvidenceCurrency currency) {
  EvidenceEntry e;
  // Has to run before the key is moved into the record on the next line.
  e.evidence.id = "01HZX3V8K9Q2M4N6P7R8S9T0E" + key.substr(key.size() - 1);
  e.evidence.external_key = std::move(key);
  e.evidence.level = level;
  e.evidence.summary = "tests pass";
  e.currency = currency;
  return e;
}

std::vector<std::string> gap_codes(const DependencyResolution& r) {
  std::vector<std::string> out;
  for (const auto& g : r.evidence_gaps) out.push_back(g.code);
  return out;
}

std::vector<std::string> keys(const std::vector<DependencyView>& views) {
  std::vector<std::string> out;
  for (const auto& v : views) out.push_back(v.meta.external_key);
  return out;
}

class DependencyResolutionTest : public ::testing::Test {
 protected:
  values::SourceRecord ledger_ = make_source(kLedger, "ledger");
  values::SourceRecord stale_ = make_source(kStaleLedger, "ledger", SourceFreshness::Stale);
  reads::SourcedWorkItem work_ = item("1", WorkStatus::InProgress, ledger_);

  // Gives each test a fresh resolution of W-1; without an argument the graph is empty, so W-1 has
  // no dependencies.
  DependencyResolution started(const DependencyGraph& graph = {}) {
    return start_dependency_resolution(kProject, work_, std::nullopt, graph, {});
  }
};

TEST_F(DependencyResolutionTest, OnlyCompletedWorkOfAFreshSourceIsResolved) {
  // The stale source has the higher id (ending W2 against W1) but the lower locator. Sorting by id
  // would put it second, so the locator check after the finish tells the two orders apart.
  stale_.locator = "a-stale.md";
  DependencyGraph graph;
  // W-1 -> W-2 -> W-3 (neither done), W-4 done but read from a stale source, W-5 done.
  graph.items = {item("2", WorkStatus::Ready, ledger_), item("3", WorkStatus::Blocked, ledger_),
                 item("4", WorkStatus::Completed, stale_), item("5", WorkStatus::Completed, ledger_)};
  // The cycle is handed in with the graph and expected back unchanged; the items carry no edges
  // from which it could be found.
  graph.cycles = {"W-1", "W-2"};
  DependencyResolution r = started(graph);
  // W-4 is completed yet stays unresolved, because its source is Stale; W-5 has the same status
  // from a fresh source and counts as resolved.
  EXPECT_EQ(keys(r.unresolved_dependencies), (std::vector<std::string>{"W-2", "W-3", "W-4"}));
  EXPECT_EQ(keys(r.resolved_dependencies), std::vector<std::string>{"W-5"});
  EXPECT_EQ(r.unresolved_dependencies[2].freshness, SourceFreshness::Stale);
  EXPECT_EQ(r.dependency_cycles, (std::vector<std::string>{"W-1", "W-2"}));

  // The finish turns the collected sources into the sorted revisions and the issue texts, and
  // leaves the collection empty.
  finish_dependency_resolution(r);
  ASSERT_EQ(r.source_revisions.size(), 2u);
  EXPECT_EQ(r.source_revisions[0].locator, "a-stale.md");  // same domain: by locator
  EXPECT_EQ(r.source_issues, std::vector<std::string>{"source " + kStaleLedger + " is Stale"});
  EXPECT_TRUE(r.collected_sources.empty());

  core::Json value = serialize_dependency_resolution(r);
  EXPECT_EQ(value.size(), 17u);
  // The key is left out while the list is empty, and appears once the list holds an entry, as the
  // push below shows.
  EXPECT_FALSE(value.contains("unavailable_dependencies"));
  r.unavailable_dependencies.push_back({"01HZX3V8K9Q2M4N6P7R8S9T0G1", "W-2"});
  EXPECT_EQ(serialize_dependency_resolution(r)["unavailable_dependencies"].size(), 1u);
}

// An accepted decision counts as accepted when it has text and no reasons against it. D-1 passes,
// D-2 fails on its blank statement, and D-3 fails on the reason it came with.
TEST_F(DependencyResolutionTest, BlankAcceptedDecisionsAreUncertain) {
  DependencyResolution r = started();
  auto decision = [&](std::string key, std::string statement, std::vector<std::string> reasons) {
    DecisionEntry e;
    e.decision.meta.external_key = std::move(key);
    e.decision.decision = std::move(statement);
    e.source = make_source(kDecisions, "decisions");
    e.reasons = std::move(reasons);
    return e;
  };
  // D-2 holds three spaces rather than an empty string, so the check has to treat whitespace as no
  // statement.
  merge_decision_applicability(r, {decision("D-1", "Use A", {}), decision("D-2", "   ", {}),
                                   decision("D-3", "Use C", {"decision source is not fresh"})});
  ASSERT_EQ(r.accepted_decisions.size(), 1u);
  EXPECT_EQ(r.accepted_decisions[0].statement, "Use A");
  ASSERT_EQ(r.uncertain_decisions.size(), 2u);
  // The published reason first; then the document, and every place the statement is read from.
  ASSERT_EQ(r.uncertain_decisions[0].reasons.size(), 1u);
  const std::string& empty = r.uncertain_decisions[0].reasons[0];
  EXPECT_TRUE(empty.starts_with("accepted decision statement is empty; decisions.md gives none")) << empty;
  for (const char* form :
       {"a decision: field", "a Decision, Decisions or Decision Outcome heading", "first paragraph"})
    EXPECT_NE(empty.find(form), std::string::npos) << form;
  // A key that names the document already: many such reasons are one text, listed once.
  EXPECT_TRUE(empty_statement_reason("adr/0002.md", "file:///p/adr/0002.md")
                  .starts_with("accepted decision statement is empty; the document gives none"));
  // A key equal to the whole locator also counts as naming the document.
  EXPECT_TRUE(empty_statement_reason("file:///p/adr/0002.md", "file:///p/adr/0002.md")
                  .starts_with("accepted decision statement is empty; the document gives none"));
  // Here the key is a plain suffix of the locator but does not start at a path separator:
  // "0002.md" is not the file "x0002.md". The reason therefore has to spell out the locator.
  EXPECT_TRUE(empty_statement_reason("0002.md", "file:///p/adr/x0002.md")
                  .starts_with("accepted decision statement is empty; file:///p/adr/x0002.md gives none"));
  // D-3 has a statement, so its own reason stands alone and no text about an empty statement is
  // added.
  EXPECT_EQ(r.uncertain_decisions[1].reasons, std::vector<std::string>{"decision source is not fresh"});
  // Merging records the source of a decision for the later finish, which has not run here.
  EXPECT_TRUE(r.collected_sources.contains(kDecisions));
}

TEST_F(DependencyResolutionTest, EvidenceGapsComeInAFixedOrder) {
  using core::EvidenceLevel;
  // `codes` is the full expected list in order, while `reasons` may be shorter and is compared
  // from the front.
  struct Case {
    std::string name;
    std::vector<EvidenceEntry> entries;
    std::vector<std::string> codes;
    std::vector<std::string> reasons;  // of the first gaps
  };
  // Fails all three checks at once: bindings are missing, the currency is Historical, and
  // Implemented does not claim verification. The expected codes follow that order.
  EvidenceEntry unbound = evidence("EV-1", EvidenceLevel::Implemented, EvidenceCurrency::Historical);
  unbound.source = ledger_;
  unbound.missing_bindings = {"sha256", "command"};
  unbound.reasons = {"evidence was recorded for a different source SHA"};
  EvidenceEntry elsewhere = evidence("EV-2", EvidenceLevel::Released, EvidenceCurrency::Current);
  elsewhere.evidence.branch_id = kBranch;  // recorded at runtime on another branch
  // Differs from `elsewhere` in nothing but its source, so the pair shows that the branch filter
  // applies to evidence without one.
  EvidenceEntry from_source = elsewhere;
  from_source.source = ledger_;
  // Has no source and no branch, which matches the resolution's unset branch, so it is shown.
  // Released claims verification, leaving the currency as its one gap.
  EvidenceEntry unknown = evidence("EV-3", EvidenceLevel::Released, EvidenceCurrency::Unknown);
  unknown.reasons = {"a", "b"};
  const std::vector<Case> cases = {
      {"no evidence", {}, {"no_evidence"}, {"no evidence is associated with this work"}},
      {"unbound historical implementation",
       {unbound},
       {"missing_evidence_bindings", "historical_evidence", "evidence_level_unverified"},
       {"sha256, command", "evidence was recorded for a different source SHA"}},
      {"runtime evidence of another branch is hidden", {elsewhere}, {"no_evidence"}, {}},
      {"source evidence of another branch is shown", {from_source}, {}, {}},
      {"unknown currency", {unknown}, {"evidence_currency_unknown"}, {"a; b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DependencyResolution r = started();
    ASSERT_TRUE(assess_evidence(r, c.entries, std::nullopt));
    EXPECT_EQ(gap_codes(r), c.codes);
    for (size_t i = 0; i < c.reasons.size(); ++i) EXPECT_EQ(r.evidence_gaps[i].reason, c.reasons[i]);
    // This gap has no evidence item to point at, so its reference is the key of the work item.
    if (c.codes == std::vector<std::string>{"no_evidence"}) {
      EXPECT_EQ(r.evidence_gaps[0].reference, "W-1");
    }
  }
}

TEST_F(DependencyResolutionTest, EvidenceViewsHideTheCommandAndRefuseSecrets) {
  EvidenceEntry e = evidence("EV-1", core::EvidenceLevel::Released, EvidenceCurrency::Current);
  e.evidence.command = "make test";
  // 300 characters exceed the limit of 240, so the view has to hold something other than the
  // original text.
  e.evidence.summary = std::string(300, 'x');
  DependencyResolution r = started();
  ASSERT_TRUE(assess_evidence(r, {e}, "abc"));
  ASSERT_EQ(r.evidence.size(), 1u);
  EXPECT_LE(r.evidence[0].summary.size(), 300u);
  EXPECT_NE(r.evidence[0].summary, e.evidence.summary);
  core::Json view = core::codec::to_json(r.evidence[0]);
  // The evidence was built without a sha256 or a source SHA, and the count is still 16: unset
  // optional fields are written too.
  EXPECT_EQ(view.size(), 16u);
  EXPECT_FALSE(view.contains("command"));
  EXPECT_EQ(r.requested_source_sha, "abc");

  // Text shaped like an access token, which the summary check has to refuse rather than shorten.
  e.evidence.summary = "deployed with ghp_" + std::string(36, 'a');
  auto refused = assess_evidence(r, {e}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::ContextIncomplete);
  EXPECT_EQ(refused.error().text, "selected evidence summary contains sensitive content");
  // The refused call passed no SHA, so storing the argument before the summaries were checked
  // would have cleared "abc".
  EXPECT_EQ(r.requested_source_sha, "abc");  // left as it was
}

// The unscoped road reads in several transactions: a write that lands in
// between (another process committing) must refuse the resolution.
TEST_F(DependencyResolutionTest, UnscopedFinishRefusesAMovedProject) {
  testing::FakeContextReads store;
  // Revision 9 equals the one the work item was read at, so the first finish succeeds.
  store.project = {kProject, "proj", "Project", "/p", std::nullopt, 9};
  DependencyResolution r = started();
  auto same = finish_unscoped_resolution(store, r);
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_EQ(same->source_revisions.size(), 1u);

  // The hook changes the record during the read itself, which stands in for a commit by another
  // process after the start.
  store.on_project_read = [](reads::ProjectRecord& p) { p.project_revision = 10; };
  auto moved = finish_unscoped_resolution(store, r);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().display(), "revision conflict: expected 9, actual 10");
}

}  // namespace
}  // namespace kiv::context::assessment
