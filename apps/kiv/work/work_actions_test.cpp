/*
 * Checks how the answer to a work action becomes output, with no project or store behind it. The
 * tests build a response by hand, pass it to `render_work_action_text` and compare what the
 * captured output holds. Answers with a valid binding carry one encoded patch, a block of W-1; a
 * patch of `{"x": 1}` takes its place where the binding must not decode. The last test hands such
 * proposals to `proposal_view_json` instead, to see which parts of a patch a view shows.
 */
#include "kiv/work/work_actions.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/mutation/mutation_records.hpp"
#include "kiv/proposal/proposal_handlers.hpp"
#include "kiv/testing/captured_output.hpp"

namespace kiv::cli::inline work {
namespace {

using core::mutation::ProposalStatus;
using runtime::proposal::ProposalApplyResponse;

// Used in the patch's source reference and in the proposal, so both name one source. The ids in
// this file differ only in their last letter: the expected texts tell the proposal (X) from the
// event (Z) by it.
const std::string kSource = "01ARZ3NDEKTSV4RRFFQ69G5FAW";
// The prefix and 64 hex digits, the length of a SHA-256 digest; the target and the proposal's base
// share it.
const std::string kFingerprint = "sha256:" + std::string(64, 'a');

// A block of W-1 as its proposal binds it.
core::mutation::MutationPatch block_patch() {
  core::mutation::MutationPatch patch;
  patch.version = 1;
  patch.target = {.kind = core::EntityKind::WorkItem,
                  .meta = {.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV",
                           .external_key = "W-1",
                           .revision = 1,
                           .source_ref = {.source_id = kSource,
                                          .locator = "work.yaml",
                                          .source_revision = 1,
                                          .source_fingerprint = kFingerprint,
                                          .pointer = "/work_items/W-1",
                                          .start_line = 1,
                                          .end_line = 1}}};
  patch.source_config = core::Json::object();
  patch.intent = "The build server is down";
  // "Waiting" appears in the changes and nowhere else in the patch, which lets the view test
  // search for it as a leaked value.
  patch.changes = core::Json{{"blocker", "Waiting"}, {"status", "blocked"}};
  patch.work_action = core::work_action::WorkActionBinding{.action = core::WorkAction::Block,
                                                           .from = core::WorkStatus::InProgress,
                                                           .to = core::WorkStatus::Blocked};
  return patch;
}

// Callers vary the status and, for a binding that does not decode, the patch. The three revisions
// differ (9 for the project, 6 expected, 3 for the proposal), so printing the wrong one would
// show. `write_outcome` keeps its default, which the text test sees as `not_requested`.
ProposalApplyResponse answer(ProposalStatus status, core::Json patch = core::codec::to_json(block_patch())) {
  ProposalApplyResponse r;
  r.ok = true;
  r.code = "proposal_recorded";
  r.project_revision = 9;
  r.proposal = {.id = "01ARZ3NDEKTSV4RRFFQ69G5FAX",
                .project_id = "01ARZ3NDEKTSV4RRFFQ69G5FAY",
                .work_item_id = "01ARZ3NDEKTSV4RRFFQ69G5FAV",
                .source_id = kSource,
                .base_fingerprint = kFingerprint,
                .expected_revision = 6,
                .mutation_type = "work.block",
                .patch = std::move(patch),
                .status = status,
                .revision = 3};
  r.event = {.id = "01ARZ3NDEKTSV4RRFFQ69G5FAZ",
             .project_id = "01ARZ3NDEKTSV4RRFFQ69G5FAY",
             .event_type = "proposal.approved",
             .payload = core::Json::object(),
             .project_revision = 9};
  return r;
}

// Compares the whole output, so the order of the lines counts, as does the line end after each of
// the two separately printed pieces.
TEST(WorkActionRendering, TextNamesTheActionTheProposalAndTheBoundTransition) {
  testing::CapturedOutput out;
  ASSERT_TRUE(
      render_work_action_text(out, answer(ProposalStatus::Approved), core::WorkAction::Block, false, "full"));
  EXPECT_EQ(
      out.text(),
      "Work action: Block\nProposal: 01ARZ3NDEKTSV4RRFFQ69G5FAX (Approved)\nRevision: 9\nSource outcome: "
      "not_requested\nReceipt: 01ARZ3NDEKTSV4RRFFQ69G5FAZ\nBound transition: InProgress \u2192 Blocked\n");
}

// Runs one refusal through both formats: the returned error is the same, and only the printed part
// differs.
TEST(WorkActionRendering, ARefusalPrintsNoBlockInTextAndItsAnswerInJson) {
  ProposalApplyResponse r = answer(ProposalStatus::Conflict);
  r.ok = false;
  r.code = "SourceStale";
  r.error =
      core::Error::source_stale("proposal source is stale; reindex before creating a replacement proposal");
  for (bool json : {false, true}) {
    testing::CapturedOutput out;
    auto result = render_work_action_text(out, r, core::WorkAction::Block, json, "full");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, core::ErrorKind::SourceStale);
    // Text prints the refusal alone (the caller reports it), never the block of an action that went through.
    if (json) {
      EXPECT_NE(out.text().find("\"code\": \"SourceStale\""), std::string::npos) << out.text();
    } else {
      EXPECT_EQ(out.text(), "");
    }
  }
}

// The answer itself reports no error, so the failure can only come from decoding the patch. Ending
// at the receipt line shows that the five lines stay and no transition follows.
TEST(WorkActionRendering, AnUndecodableBindingFailsAfterTheFiveLines) {
  testing::CapturedOutput out;
  auto result = render_work_action_text(out, answer(ProposalStatus::Approved, core::Json{{"x", 1}}),
                                        core::WorkAction::Block, false, "full");
  ASSERT_FALSE(result);
  EXPECT_TRUE(out.text().ends_with("Receipt: 01ARZ3NDEKTSV4RRFFQ69G5FAZ\n")) << out.text();
}

// `json` is false here, yet the output must parse: the summary view alone selects JSON.
TEST(WorkActionRendering, TheSummaryOfAnAppliedActionSaysHowToReadItInFull) {
  ProposalApplyResponse r = answer(ProposalStatus::Applied);
  r.write_outcome = "applied";
  testing::CapturedOutput out;
  ASSERT_TRUE(render_work_action_text(out, r, core::WorkAction::Block, false, "summary"));
  auto value = core::json::parse(out.text());
  ASSERT_TRUE(value) << out.text();
  EXPECT_EQ((*value)["response_view"]["full_result"],
            (core::Json{{"event_argv", {"event", "show", "01ARZ3NDEKTSV4RRFFQ69G5FAZ", "--full"}},
                        {"proposal_argv", {"proposal", "show", "01ARZ3NDEKTSV4RRFFQ69G5FAX", "--full"}}}));
  // The summary drops the patch, which is why the answer has to carry the two commands.
  EXPECT_FALSE((*value)["proposal"].contains("patch"));
}

// A view lists the names of the changed fields and leaves out what they would be set to.
TEST(ProposalView, ShowsTheBindingButNeverTheProposedValues) {
  const core::Json view = proposal_view_json(answer(ProposalStatus::Draft).proposal);
  EXPECT_EQ(view["binding_valid"], true);
  EXPECT_EQ(view["fields"], core::Json::array({"blocker", "status"}));
  EXPECT_EQ(view["intent"], "The build server is down");
  EXPECT_EQ(view["target"]["meta"]["external_key"], "W-1");
  EXPECT_EQ(view["patch_included"], false);
  // Searches the whole view as text, so the value would be found under any key.
  EXPECT_EQ(core::json::compact(view).find("Waiting"), std::string::npos);

  // A patch that does not decode still gives a view: what comes from the patch is null, while the
  // status, held by the proposal itself, stays readable.
  const core::Json broken = proposal_view_json(answer(ProposalStatus::Draft, core::Json{{"x", 1}}).proposal);
  EXPECT_EQ(broken["binding_valid"], false);
  for (const char* key : {"fields", "intent", "target"}) EXPECT_TRUE(broken[key].is_null()) << key;
  EXPECT_EQ(broken["status"], "draft");
}

}  // namespace
// clang-format off
}  // namespace kiv::cli::work
// clang-format on
