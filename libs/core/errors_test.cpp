/*
 * Pins down what callers see of an error: its exact display text and code, the details it carries,
 * and the way the KIV_TRY_ASSIGN macro hands it up. A table covers the variants' wording, while
 * smaller tests cover the context notice, the JSON form of a location, and details surviving copy
 * and move. Two small helpers, half and quarter, exist to exercise propagation through nested
 * calls.
 */
#include "core/errors.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/error_details.hpp"
#include "core/error_report.hpp"

namespace kiv::core {
namespace {

// Display texts and codes are compared in full, so a change of wording in the library must be
// matched here. The rows include kinds that share a code but differ in text, such as the two
// SourceStale ones.
TEST(ErrorDisplay, VariantsRenderTheirTextAndCode) {
  struct Case {
    Error error;
    std::string display;
    std::string code;
  };
  const Case cases[] = {
      {Error::revision_conflict(3, 5), "revision conflict: expected 3, actual 5", "RevisionConflict"},
      {Error::not_found("x"), "not found: x", "NotFound"},
      {Error::proposal_required("01ARZ3NDEKTSV4RRFFQ69G5FAV", "r"),
       "proposal 01ARZ3NDEKTSV4RRFFQ69G5FAV requires manual handling: r", "proposal_required"},
      {Error::source_stale("s"), "source is stale: s", "SourceStale"},
      {Error::intake_preflight_rejected(nlohmann::json::array(), false),
       "source preflight rejected this mapping (no source is stale); fix each source issue, then apply again",
       "SourceStale"},
      {Error::checkpoint_revision_conflict(1, 2),
       "project revision conflict: expected 1, actual 2; checkpoint requires project_revision, not "
       "session.revision. Read session show or kiv_session_get, review intervening changes and retry with "
       "the "
       "project revision (CLI: --expected-project-revision; MCP: expected_revision)",
       "RevisionConflict"},
      {Error::budget_exceeded(10, 4), "context budget exceeded: required 10, budget 4", "BudgetExceeded"},
      {Error::budget_exceeded(10, 4, "a budget of 10 fits"),
       "context budget exceeded: required 10, budget 4; a budget of 10 fits", "BudgetExceeded"},
      {Error::mutation_incomplete("P", "A", "why"),
       "mutation application A for proposal P needs recovery: why", "MutationIncomplete"},
      {Error::work_action_incomplete("P", "write", "why"), "work action proposal P stopped during write: why",
       "WorkActionIncomplete"},
      {Error::protocol_unsupported(3, {1, 2}), "host protocol version 3 is not supported",
       "ProtocolUnsupported"},
      {Error::invalid_source({"bad", {}, "r", "fix"}), "invalid source: bad", "InvalidInput"},
      {Error::sensitive_source("m", {}), "rule violation: m", "RuleViolation"},
      {Error::unsupported_op("x"), "operation is not implemented: x", "Unsupported"},
      {Error::json("raw text"), "raw text", "Json"},
      {Error::from_workstream(WorkstreamError::unsupported_version(2)),
       "unsupported workstream catalog version 2", "WorkstreamProtocolUnsupported"},
      {Error::from_workstream(WorkstreamError::of(WorkstreamErrorKind::Inactive)),
       "ordinary writes require an active workstream", "WorkstreamInactive"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // The display text is streamed so that a failed code check names its row.
    EXPECT_EQ(c.error.code(), c.code) << c.display;
  }
}

TEST(ErrorDisplay, ContextGapNoticeIsAppended) {
  // A changed notice has to keep this length or update the number here and in the header's
  // comment.
  EXPECT_EQ(kContextGapNotice.size(), 286u);
  EXPECT_EQ(Error::context_incomplete("missing").display(),
            "context incomplete: missing. " + std::string(kContextGapNotice));
}

// Unset members must come out as null and not be dropped, so a reader can rely on the keys being
// there; pointer and column are left unset to show it.
TEST(ErrorLocation, AlwaysHasFourKeys) {
  DiagnosticLocation l;
  l.locator = "a.md";
  l.line = 12;
  EXPECT_EQ(core::codec::to_json(l).dump(), R"({"column":null,"line":12,"locator":"a.md","pointer":null})");
}

Result<int> half(int x) {
  // The remainder is nonzero for negative odd numbers too, so they fail as well.
  if (x % 2) return fail(Error::invalid_input("odd"));
  return x / 2;
}
// The macro names its temporary after the source line, so two uses in one scope must stand on
// separate lines.
Result<int> quarter(int x) {
  KIV_TRY_ASSIGN(int h, half(x));
  KIV_TRY_ASSIGN(int q, half(h));
  return q;
}

TEST(ErrorDetails, TravelWithTheErrorThroughCopiesAndMoves) {
  Error original = Error::mutation_incomplete("P", "A", "why");
  Error copy = original;
  // Starts without details, so the assignment below has to bring them in and replace kind and text
  // too.
  Error assigned = Error::not_found("x");
  assigned = copy;
  // Moving takes the details pointer out of copy, which is why the loop leaves copy out.
  Error moved = std::move(copy);
  for (const Error* e : {&original, &assigned, &moved}) {
    auto* d = e->details<MutationIncompleteDetails>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->proposal_id, "P");
    EXPECT_EQ(d->attempt_event_id, "A");
    EXPECT_EQ(e->details<ProposalRequiredDetails>(), nullptr);  // another kind's details are absent
    EXPECT_EQ(e->display(), "mutation application A for proposal P needs recovery: why");
  }
  // A copy owns its details: the original may go first.
  Error survivor = [] {
    // Building a new Error from the named local forces the copy constructor; returning the local
    // itself could be elided or moved and would not test cloning.
    Error scoped = Error::revision_conflict(3, 5);
    return Error(scoped);
  }();
  EXPECT_EQ(survivor.details<RevisionConflictDetails>()->actual, 5u);
  // A kind built from text alone has no details, so the lookup gives null.
  EXPECT_EQ(Error::not_found("x").details<RevisionConflictDetails>(), nullptr);
}

TEST(ErrorPropagation, TryMacrosReturnTheFirstError) {
  // 8 halves to 4 and then to 2. For 6 the first step gives 3, and the second fails with "odd",
  // which quarter returns unchanged.
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().display(), "invalid input: odd");
}

}  // namespace
}  // namespace kiv::core
