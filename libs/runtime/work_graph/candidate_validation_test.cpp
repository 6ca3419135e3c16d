/*
 * Puts candidate texts for one ledger of a two-ledger project through the validation and compares
 * the outcome with a table of cases. A case goes through check twice, and validate turns its text
 * into a snapshot and picks the road, so both roads must give the same verdict in the same words.
 * The cases of a table share one store and can run in a row because validation writes nothing to
 * it. The last two tests skip that path and call the graph check and the planning contract
 * directly on values built by hand.
 */
#include "runtime/work_graph/candidate_validation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/testing/graph_project.hpp"
#include "source/editing/write_target.hpp"
#include "source/proposals/proposal_source.hpp"
#include "source/yaml/document_reads.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::work_graph {
namespace {

// The rewritten source holds A and D; the other source holds B, which requires A.
constexpr std::string_view kRewritten =
    "  - {id: A, title: A, status: ready, acceptance: [Works]}\n"
    "  - {id: D, title: D, status: ready}\n";
// This edge from outside the rewritten ledger lets a candidate break a reference by dropping A, or
// close a cycle by making A require B.
constexpr std::string_view kOther = "  - {id: B, title: B, status: ready, depends_on: [A]}\n";

struct Case {
  const char* name;
  const char* candidate;                // the rewritten ledger's work items
  std::optional<core::ErrorKind> kind;  // none: the candidate passes
  // Compared with the diagnostic's message if the error carries one, otherwise with the error's
  // own text.
  std::string message;
  // Read only for errors that carry a SourceDiagnostic; conflict cases leave it empty.
  std::string rule;
};

class CandidateValidationTest : public testing::GraphProject {
 protected:
  void SetUp() override { write_ledgers(kRewritten, kOther); }

  // The candidate checked whole, or (`edited`) as an edit of the version the store projected, by
  // its changed records beside the store's rows: the two must tell the same.
  core::Status validate(std::string_view work_items, bool edited) {
    auto sources = store::sources::list_active_sources(project.store, project_id);
    EXPECT_TRUE(sources) << sources.error().display();
    for (const store::records::Source& source : *sources) {
      if (!source.locator.ends_with("/work.yaml")) continue;
      auto current = source::proposals::load_proposal_source(project.root(), source);
      EXPECT_TRUE(current) << current.error().display();
      // The cases give list entries only, so the `work_items:` key is put before them here.
      const source::locator::SourceSnapshot candidate =
          source::editing::after_snapshot(current->snapshot, "work_items:\n" + std::string(work_items));
      if (!edited) return validate_candidate_source(project.store, project.root(), source, candidate);
      // New for each call, so nothing read for one case can serve the next.
      source::yaml::DocumentReads reads;
      return validate_edited_candidate(project.store, project.root(), source, current->snapshot, candidate,
                                       reads);
    }
    // The empty Status returned below counts as success, so without this failure the passing cases
    // would pass with nothing checked.
    ADD_FAILURE() << "no rewritten source";
    return {};
  }

  void check(const Case& c) {
    // A failed ASSERT leaves only the inner overload, so the edit road still runs after the whole
    // road has failed.
    for (bool edited : {false, true}) check(c, edited);
  }

  void check(const Case& c, bool edited) {
    SCOPED_TRACE(std::string(c.name) + (edited ? ", as an edit" : ", whole"));
    core::Status checked = validate(c.candidate, edited);
    if (!c.kind) {
      EXPECT_TRUE(checked) << checked.error().display();
      return;
    }
    // An ASSERT, since the lines after it read the error and a passing Status has none.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, *c.kind);
    if (const auto* diagnostic = checked.error().details<core::SourceDiagnostic>()) {
      EXPECT_EQ(diagnostic->message, c.message);
      EXPECT_EQ(diagnostic->rule, c.rule);
      // The repair text follows from the rule, so the table need not carry it.
      EXPECT_EQ(diagnostic->repair, c.rule == kAcyclicRule ? kAcyclicRepair : kRequiredReferenceRepair);
      EXPECT_TRUE(diagnostic->location.locator.has_value());
    } else {
      EXPECT_EQ(checked.error().text, c.message);
    }
  }
};

// A candidate replaces the whole ledger: one that lists A alone also removes D, which is allowed
// here because nothing is claimed. In the cross-source cycle the candidate adds A -> B and the
// other ledger's B -> A closes it.
TEST_F(CandidateValidationTest, KeysReferencesAndCyclesOfTheCandidateGraph) {
  const Case cases[] = {
      {"unchanged",
       "  - {id: A, title: A, status: ready, acceptance: [Works]}\n  - {id: D, title: D, status: ready}\n",
       {},
       "",
       ""},
      {"key of another source",
       "  - {id: A, title: A, status: ready}\n  - {id: B, title: B, status: ready}\n",
       core::ErrorKind::SourceConflict, "work key B exists in another source", ""},
      {"missing reference", "  - {id: A, title: A, status: ready, depends_on: [X]}\n",
       core::ErrorKind::InvalidSource, "required dependency A -> X has a missing work reference",
       std::string(kRequiredReferenceRule)},
      {"another source's reference goes missing", "  - {id: D, title: D, status: ready}\n",
       core::ErrorKind::InvalidSource, "required dependency B -> A has a missing work reference",
       std::string(kRequiredReferenceRule)},
      {"required edge to another source",
       "  - {id: A, title: A, status: ready}\n"
       "  - {id: D, title: D, status: ready, depends_on: [B]}\n",
       {},
       "",
       ""},
      {"cycle across sources", "  - {id: A, title: A, status: ready, depends_on: [B]}\n",
       core::ErrorKind::InvalidSource, "required dependency cycle: A -> B -> A", std::string(kAcyclicRule)},
      {"optional edges may dangle and close cycles",
       "  - {id: A, title: A, status: ready, depends_on: [{id: B, required: false}, {id: X, required: "
       "false}]}\n",
       {},
       "",
       ""},
  };
  for (const Case& c : cases) check(c);
}

TEST_F(CandidateValidationTest, ClaimedWorkKeepsItsPlanningContractAndDependencies) {
  // With both items claimed, a change to either is enough for a refusal: the title case touches A,
  // the last two touch D.
  start_session("A", /*claim=*/true);
  start_session("D", /*claim=*/true);
  constexpr std::string_view kClaimConflict =
      "the work item is claimed: release the claim (kiv session end closes its session and releases it) "
      "before changing its planning contract or archive state";
  // An optional dependency is free to dangle in the graph, yet adding one to claimed D is refused.
  // In the renamed case the title D survives under key E, but items are matched by key, so D
  // counts as gone.
  const Case cases[] = {
      {"unchanged",
       "  - {id: A, title: A, status: ready, acceptance: [Works]}\n  - {id: D, title: D, status: ready}\n",
       {},
       "",
       ""},
      {"status, priority and next action only",
       "  - {id: A, title: A, status: in_progress, priority: p1, next_action: go, acceptance: [Works]}\n"
       "  - {id: D, title: D, status: ready}\n",
       {},
       "",
       ""},
      {"new work beside",
       "  - {id: A, title: A, status: ready, acceptance: [Works]}\n"
       "  - {id: D, title: D, status: ready}\n  - {id: E, title: E, status: draft}\n",
       {},
       "",
       ""},
      {"title",
       "  - {id: A, title: A2, status: ready, acceptance: [Works]}\n  - {id: D, title: D, status: ready}\n",
       core::ErrorKind::ClaimConflict, std::string(kClaimConflict), ""},
      {"optional dependency added",
       "  - {id: A, title: A, status: ready, acceptance: [Works]}\n"
       "  - {id: D, title: D, status: ready, depends_on: [{id: A, required: false}]}\n",
       core::ErrorKind::ClaimConflict, std::string(kClaimConflict), ""},
      {"renamed away",
       "  - {id: A, title: A, status: ready, acceptance: [Works]}\n  - {id: E, title: D, status: ready}\n",
       core::ErrorKind::ClaimConflict, std::string(kClaimConflict), ""},
  };
  for (const Case& c : cases) check(c);
}

// Two items of one catalog clash in the same words as items of two sources. display() puts the
// kind's wording before the text, which the tables compare without it.
TEST_F(CandidateValidationTest, AKeyTwiceInTheCandidateIsRefused) {
  core::Catalog candidate;
  candidate.work_items.resize(2);
  candidate.work_items[0].meta.external_key = candidate.work_items[1].meta.external_key = "E";
  core::Status checked =
      check_graph_diagnostics(project.store, project_id, "01HZX3V8K9Q2M4N6P7R8S9T0AA", candidate);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display(), "source fingerprint conflict: work key E exists in another source");
}

// Absent kind and milestone hold their places as null, at positions 2 and 6, so the later fields
// do not shift. Paths come before tags in the result, although the item is initialised the other
// way round.
TEST(PlanningContractTest, SevenFieldsWithNullForAbsentOptionals) {
  core::WorkItem item{.title = "T", .summary = "S", .acceptance = {"a"}, .tags = {"t"}, .paths = {"p"}};
  EXPECT_EQ(planning_contract(item), core::Json::parse(R"(["T","S",null,["a"],["p"],["t"],null])"));
}

}  // namespace
}  // namespace kiv::runtime::work_graph
