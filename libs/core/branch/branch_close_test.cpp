/*
 * Checks that a close request is accepted or refused with exact wording, that its JSON form reads
 * and writes back unchanged, and that two helpers build a source version and shorten a summary.
 * The validation cases start from one valid merged request, which a small edit changes before the
 * resulting message is compared. Reading and validation are exercised as separate steps: malformed
 * JSON fails in the codec, while a readable request can still break the closing rules.
 */
#include "core/branch/branch_close.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"

namespace kiv::core::branch {
namespace {

constexpr std::string_view kId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
// Several distinct faults share this text: a wrong version, a blank or oversized summary, too many
// loops, and merge evidence that doesn't match the outcome. A case expecting it therefore shows
// that the request was refused, not which of these rules refused it.
const std::string kGeneral =
    "invalid input: branch close requires version 1, a summary, at most 1000 loop dispositions and merge "
    "evidence "
    "exactly when outcome is merged";
const std::string kLoop =
    "invalid input: each open loop needs its exact text and a reason with resolution references or a target "
    "work key";
const std::string kSourceMerge = "invalid input: source merge needs a report locator and SHA256";
const std::string kRef =
    "invalid input: Git ref must contain 1..4096 bytes without outer whitespace, control characters or a "
    "leading dash";

// The count of references is the parameter because the limits lie there: 0 and 101 are refused, 1
// and 100 pass. The other members stay valid, so a refusal can be put down to the count.
BranchLoopDisposition resolved_loop(size_t refs) {
  return {std::string(kId),
          0,
          "loop",
          {BranchLoopResolution::Resolved{"done", std::vector<std::string>(refs, "r")}}};
}

// Must stay valid as it stands, since the table's edits rely on a single change being the sole
// cause of a refusal.
CloseBranchInput merged() {
  return {1,
          BranchCloseOutcome::Merged,
          "summary",
          BranchMergeInput{BranchMergeInput::Git{"refs/heads/a", "main"}},
          {}};
}

// An empty string stands for acceptance, which lets the table hold successes and failures in one
// column.
std::string message_of(const CloseBranchInput& in) {
  auto r = branch::validate_close_branch_input(in);
  return r ? "" : r.error().display();
}

TEST(BranchClose, Checks) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture; what they need must be
    // built inside them or be static, like kId.
    void (*edit)(CloseBranchInput&);
    std::string message;
  } cases[] = {
      {"merged ok", [](CloseBranchInput&) {}, ""},
      {"merged without merge", [](CloseBranchInput& c) { c.merge.reset(); }, kGeneral},
      {"abandoned with merge", [](CloseBranchInput& c) { c.outcome = BranchCloseOutcome::Abandoned; },
       kGeneral},
      {"abandoned ok",
       [](CloseBranchInput& c) {
         c.outcome = BranchCloseOutcome::Abandoned;
         // Outcome and evidence have to change together: Abandoned with the merge left in place is
         // the refused case just above.
         c.merge.reset();
       },
       ""},
      {"version 2", [](CloseBranchInput& c) { c.version = 2; }, kGeneral},
      {"blank summary", [](CloseBranchInput& c) { c.summary = "   "; }, kGeneral},
      {"summary 65536", [](CloseBranchInput& c) { c.summary = std::string(65536, 's'); }, ""},
      {"summary 65537", [](CloseBranchInput& c) { c.summary = std::string(65537, 's'); }, kGeneral},
      {"1000 loops", [](CloseBranchInput& c) { c.open_loops.assign(1000, resolved_loop(1)); }, ""},
      {"1001 loops", [](CloseBranchInput& c) { c.open_loops.assign(1001, resolved_loop(1)); }, kGeneral},
      {"source sha 63",
       [](CloseBranchInput& c) {
         c.merge = BranchMergeInput{BranchMergeInput::Source{"r.md", std::string(63, 'a')}};
       },
       kSourceMerge},
      {"source ok upper",
       [](CloseBranchInput& c) {
         // Upper-case hex digits are accepted, and 64 of them is the full length of a SHA256; the
         // case above falls one short with 63.
         c.merge = BranchMergeInput{BranchMergeInput::Source{"r.md", std::string(64, 'A')}};
       },
       ""},
      {"source blank locator",
       [](CloseBranchInput& c) {
         c.merge = BranchMergeInput{BranchMergeInput::Source{" ", std::string(64, 'a')}};
       },
       kSourceMerge},
      {"git target dash",
       [](CloseBranchInput& c) {
         // The source ref is valid here and the target is not, while the next case reverses this,
         // so both refs are shown to go through the check.
         c.merge = BranchMergeInput{BranchMergeInput::Git{"a", "-x"}};
       },
       kRef},
      {"git source empty",
       [](CloseBranchInput& c) {
         c.merge = BranchMergeInput{BranchMergeInput::Git{"", "main"}};
       },
       kRef},
      {"no refs", [](CloseBranchInput& c) { c.open_loops = {resolved_loop(0)}; }, kLoop},
      {"100 refs", [](CloseBranchInput& c) { c.open_loops = {resolved_loop(100)}; }, ""},
      {"101 refs", [](CloseBranchInput& c) { c.open_loops = {resolved_loop(101)}; }, kLoop},
      {"blank loop text",
       [](CloseBranchInput& c) {
         c.open_loops = {resolved_loop(1)};
         // The id, reason and reference remain valid, leaving the empty text as the one defect.
         c.open_loops[0].text = "";
       },
       kLoop},
      {"carry forward empty key",
       [](CloseBranchInput& c) {
         c.open_loops = {{std::string(kId), 1, "t", {BranchLoopResolution::CarryForward{"later", ""}}}};
       },
       kLoop},
      {"carry forward ok",
       [](CloseBranchInput& c) {
         c.open_loops = {{std::string(kId), 1, "t", {BranchLoopResolution::CarryForward{"later", "W-2"}}}};
       },
       ""},
  };
  for (const auto& c : cases) {
    // A fresh request for each case keeps one edit from leaking into the next.
    auto in = merged();
    c.edit(in);
    EXPECT_EQ(message_of(in), c.message) << c.name;
  }
}

TEST(BranchClose, FormRoundTrip) {
  // Member order matters in this literal, because the written text is compared with it byte for
  // byte further down. The two loops cover both kinds of resolution.
  auto text =
      R"({"version":1,"outcome":"merged","summary":"s","merge":{"kind":"source","locator":"r.md","sha256":")" +
      std::string(64, 'a') +
      R"("},"open_loops":[{"checkpoint_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","index":2,"text":"t","resolution":)"
      R"({"outcome":"carry_forward","reason":"r","work_item_key":"W-1"}},{"checkpoint_id":)"
      R"("01ARZ3NDEKTSV4RRFFQ69G5FAV","index":3,"text":"u","resolution":{"outcome":"resolved",)"
      R"("reason":"r","references":["a"]}}]})";
  auto in = codec::read<CloseBranchInput>(*json::parse(text));
  ASSERT_TRUE(in) << in.error().display();
  EXPECT_TRUE(branch::validate_close_branch_input(*in));
  EXPECT_EQ(codec::to_text(*in), text);
  EXPECT_EQ(*codec::read<CloseBranchInput>(codec::to_json(*in)), *in);
  EXPECT_EQ(*codec::read_text<CloseBranchInput>(text), *in);
  // The repeated key is reported ahead of the members that are also absent, such as the outcome.
  // The check is on the prefix, so whatever follows the field name is left open.
  EXPECT_TRUE(codec::read_text<CloseBranchInput>(R"({"version":1,"version":1})")
                  .error()
                  .display()
                  .starts_with("duplicate field `version`"));

  // Expects the read to fail, as it takes the error without testing for one; passing a valid merge
  // here would break that precondition.
  auto bad = [](std::string_view merge) {
    return codec::read<CloseBranchInput>(
               *json::parse(
                   std::string(R"({"version":1,"outcome":"merged","summary":"s","open_loops":[],"merge":)") +
                   std::string(merge) + "}"))
        .error()
        .display();
  };
  EXPECT_EQ(bad(R"({"kind":"git","source_ref":"a","target_ref":"b","extra":1})"),
            "unknown field `extra`, expected `source_ref` or `target_ref`");
  EXPECT_EQ(bad(R"({"kind":"svn"})"), "unknown variant `svn`, expected `git` or `source`");
  EXPECT_EQ(bad(R"({"source_ref":"a"})"), "missing field `kind`");
  EXPECT_EQ(bad(R"("git")"), "invalid type: string \"git\", expected struct BranchMergeInput");
}

TEST(BranchClose, SourceVersionFromRow) {
  SourceRow row{std::string(kId), 7, "sha256:" + std::string(64, 'b'), "plan.md"};
  auto v = branch::source_version_from_row(row);
  EXPECT_EQ(v, (BranchSourceVersion{row.id, 7, row.fingerprint, "plan.md"}));
  // The compact form of a Json value lists its keys in sorted order, so the fingerprint comes
  // first here whatever order the record declares.
  EXPECT_EQ(json::compact(codec::to_json(v)),
            R"({"fingerprint":"sha256:)" + std::string(64, 'b') +
                R"(","locator":"plan.md","revision":7,"source_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV"})");
}

TEST(BranchClose, CappedEventSummary) {
  EXPECT_EQ(branch::capped_event_summary("  short  "), "short");
  // Exactly at the cap of 8192 bytes, the text comes back whole and without an ellipsis.
  std::string exact(8192, 'x');
  EXPECT_EQ(branch::capped_event_summary(exact), exact);
  // A long summary of 3-byte characters is cut on a character boundary within the cap.
  std::string wide;
  // Gives 4000 × 3 = 12000 bytes. As 8192 is not a multiple of 3, a cut made purely by byte count
  // could split a character.
  for (int i = 0; i < 4000; ++i) wide += "\u20ac";
  auto capped = branch::capped_event_summary(wide);
  EXPECT_LE(capped.size(), 8192u);
  // The lower bound rules out cutting far more than needed. For example, 2729 whole characters
  // plus the 3-byte ellipsis make 2729 × 3 + 3 = 8190 bytes.
  EXPECT_GT(capped.size(), 8180u);
  EXPECT_TRUE(text::is_valid_utf8(capped));
  EXPECT_TRUE(capped.ends_with("\u2026"));
  // Leading white space never leaves a blank event summary.
  auto spaced = branch::capped_event_summary(std::string(9000, ' ') + "x" + std::string(9000, 'y'));
  // The 9000 leading spaces alone exceed the cap, so the blanks have to go before the cut. The
  // remaining 9001 bytes are still too long and get shortened as well.
  EXPECT_TRUE(spaced.starts_with("xy"));
  EXPECT_LE(spaced.size(), 8192u);
  // The close itself accepts the long summary.
  CloseBranchInput in{1, BranchCloseOutcome::Abandoned, wide, std::nullopt, {}};
  // The 12000 bytes are over the event cap but under the 65536 allowed for a close summary, so the
  // two limits are independent.
  EXPECT_TRUE(branch::validate_close_branch_input(in));
}

}  // namespace
}  // namespace kiv::core::branch
