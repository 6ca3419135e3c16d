/*
 * Pins the JSON forms of the branch records by writing a receipt, comparing its exact text and
 * reading it back, then by reading altered objects and arrays. The cases show which records skip
 * unknown keys, which keys may be missing and how tags choose a variant. Error texts are compared
 * too, so a change of wording in the codec shows up here.
 */
#include "store/branch/branch_records.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/testing/json.hpp"
#include "store/testing/schema_fixtures.hpp"

namespace kiv::store::branch {
namespace {

using core::branch::BranchCloseOutcome;
using core::branch::BranchLoopResolution;
using store::testing::id26;

using core::testing::j;

// The smallest receipt the tests use: version and outcome keep their defaults, the optional fields
// are none and the lists are empty. Reading tests compare against it, so a changed value here must
// also change in the literal texts below.
BranchCloseReceipt abandoned() {
  BranchCloseReceipt r;
  r.branch_id = id26("0B");
  r.branch_revision = 2;
  r.actor = "agent";
  r.reason = "why";
  r.summary = "done";
  r.source_project_revision = 7;
  r.summary_event_id = id26("0E");
  return r;
}

// Gives the error text of a read that must fail. After an unexpected success it returns an empty
// string, in which the callers' searches find nothing, so they fail as well.
template <class T>
std::string read_error(std::string_view text) {
  auto r = core::codec::read<T>(j(text));
  EXPECT_FALSE(r) << text;
  return r ? std::string() : r.error().text;
}

TEST(BranchRecords, AReceiptIsWrittenWithAllSixteenKeysAndReadsBack) {
  const BranchCloseReceipt r = abandoned();
  auto value = branch_close_receipt_to_value(r);
  ASSERT_TRUE(value);
  // Keys come out in alphabetical order, not layout order, and absent optional values are written
  // as null, which is why all sixteen appear.
  EXPECT_EQ(
      core::json::compact(*value),
      R"({"actor":"agent","branch_id":")" + id26("0B") +
          R"(","branch_revision":2,"current_branch_id":null,"merge":null,"open_loops":[],"outcome":"abandoned",)"
          R"("previous_branch_id":null,"reason":"why","retained_session_ids":[],"source_project_revision":7,)"
          R"("source_versions":[],"summary":"done","summary_event_id":")" +
          id26("0E") + R"(","target_branch_id":null,"version":1})");
  EXPECT_EQ(*core::codec::read<BranchCloseReceipt>(*value), r);

  // Fills the merge, the open loops and the source versions, so the round trip also covers the
  // nested records.
  BranchCloseReceipt full = r;
  full.outcome = BranchCloseOutcome::Merged;
  full.merge = BranchMergeObservation{
      BranchMergeObservation::Git{{"a", std::nullopt, std::string(40, 'a'), "/repo", 1},
                                  {"b", "refs/heads/b", std::string(40, 'b'), "/repo", 2},
                                  std::string(40, 'b')}};
  full.open_loops = {BranchLoopReceipt{{id26("0K"), 1, id26("0S"), std::nullopt, 0, "loop"},
                                       {BranchLoopResolution::Resolved{"why", {"r"}}},
                                       std::nullopt,
                                       std::nullopt}};
  full.source_versions = {{id26("0SRC"), 3, "f", "work.md"}};
  auto full_value = branch_close_receipt_to_value(full);
  ASSERT_TRUE(full_value);
  EXPECT_EQ(*core::codec::read<BranchCloseReceipt>(*full_value), full);
  // The tag `outcome` stands beside the fields of its variant, not around them.
  EXPECT_EQ(core::json::compact((*full_value)["open_loops"][0]["resolution"]),
            R"({"outcome":"resolved","reason":"why","references":["r"]})");

  // The byte 0xff never occurs in UTF-8. It is put in the target while the source root stays good,
  // which shows that the second binding is checked too.
  std::get<BranchMergeObservation::Git>(full.merge->value).target.repository_root = "/r\xff";
  auto bad = branch_close_receipt_to_value(full);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "path contains invalid UTF-8 characters");
}

TEST(BranchRecords, ReceiptReadingFollowsItsKeyAndArrayRules) {
  core::Json v = *branch_close_receipt_to_value(abandoned());
  core::Json extra = v;
  extra["unknown"] = 1;
  // The unknown key is dropped on reading, so the result still equals the plain receipt.
  EXPECT_EQ(*core::codec::read<BranchCloseReceipt>(extra), abandoned());
  core::Json optional_missing = v;
  for (const char* k : {"merge", "target_branch_id", "previous_branch_id", "current_branch_id"})
    optional_missing.erase(k);
  // A missing optional key reads the same as null.
  EXPECT_EQ(*core::codec::read<BranchCloseReceipt>(optional_missing), abandoned());
  core::Json no_event = v;
  no_event.erase("summary_event_id");
  // A required key that is missing is named in the error.
  EXPECT_EQ(core::codec::read<BranchCloseReceipt>(no_event).error().text, "missing field `summary_event_id`");
  core::Json no_loops = v;
  no_loops.erase("open_loops");
  // A list may be empty, but its key must be there.
  EXPECT_FALSE(core::codec::read<BranchCloseReceipt>(no_loops));
  core::Json v2 = v;
  v2["version"] = 2;
  // Reading takes any version that fits the field; it does not judge whether the number is known.
  EXPECT_EQ(core::codec::read<BranchCloseReceipt>(v2)->version, 2u);
  // This is 2^32, one more than a `uint32_t` holds; it is refused, not wrapped round to 0.
  v2["version"] = 4294967296ull;
  EXPECT_FALSE(core::codec::read<BranchCloseReceipt>(v2));

  // The first fifteen values in layout order, left open so that each case can add its own ending.
  const std::string head =
      R"([1,")" + id26("0B") + R"(",2,"abandoned",null,"agent","why","done",7,[],null,[],[],null,null)";
  EXPECT_EQ(*core::codec::read<BranchCloseReceipt>(j(head + ",\"" + id26("0E") + "\"]")), abandoned());
  // Closing the array here leaves the summary event id out, one value short of sixteen.
  EXPECT_NE(read_error<BranchCloseReceipt>(head + "]").find("struct BranchCloseReceipt with 16 elements"),
            std::string::npos);
  // A seventeenth value is refused, although an unknown key in an object is skipped.
  EXPECT_FALSE(core::codec::read<BranchCloseReceipt>(j(head + ",\"" + id26("0E") + "\",1]")));
}

TEST(BranchRecords, TaggedAndNestedRecordsRefuseWhatTheyDoNotKnow) {
  const std::string sha(40, 'a');
  EXPECT_EQ(core::codec::read<core::GitRefBinding>(j(R"({"requested_ref":"a","commit_sha":")" + sha +
                                                     R"(","repository_root":"/r","observed_at":1})"))
                ->resolved_ref,
            std::nullopt);
  // Unlike a receipt, a binding refuses a key it does not know and names it.
  EXPECT_NE(read_error<core::GitRefBinding>(R"({"requested_ref":"a","commit_sha":")" + sha +
                                            R"(","repository_root":"/r","observed_at":1,"x":1})")
                .find("`x`"),
            std::string::npos);

  // In the array form the tag comes first, followed by the variant's fields.
  auto array_form = core::codec::read<BranchLoopResolution>(j(R"(["resolved","why",["r"]])"));
  ASSERT_TRUE(array_form) << array_form.error().display();
  EXPECT_EQ(*array_form, *core::codec::read<BranchLoopResolution>(
                             j(R"({"outcome":"resolved","reason":"why","references":["r"]})")));
  EXPECT_EQ(read_error<BranchLoopResolution>(R"({"reason":"why","references":["r"]})"),
            "missing field `outcome`");
  EXPECT_NE(read_error<BranchLoopResolution>(R"({"outcome":"done","reason":"why"})").find("`done`"),
            std::string::npos);
  EXPECT_NE(read_error<BranchLoopResolution>(R"({"outcome":"resolved","reason":"why"})").find("references"),
            std::string::npos);
  // Keys are judged by the chosen variant: "resolved" requires `references`, "carry_forward"
  // refuses it.
  EXPECT_NE(read_error<BranchLoopResolution>(
                R"({"outcome":"carry_forward","reason":"why","work_item_key":"W","references":[]})")
                .find("references"),
            std::string::npos);
  // The count in the message leaves out the tag: the variant has two fields, a reason and a work
  // item key, and the array gives only one.
  EXPECT_NE(read_error<BranchLoopResolution>(R"(["carry_forward","why"])")
                .find("struct variant BranchLoopResolution::CarryForward with 2 elements"),
            std::string::npos);
  EXPECT_NE(read_error<BranchLoopResolution>("1").find("internally tagged enum BranchLoopResolution"),
            std::string::npos);

  const std::string source = R"("locator":"m.md","sha256":"ab","size":1,"observed_at":2)";
  auto observed = core::codec::read<BranchMergeObservation>(j(R"({"kind":"source",)" + source + "}"));
  ASSERT_TRUE(observed) << observed.error().display();
  EXPECT_EQ(*observed, *core::codec::read<BranchMergeObservation>(j(R"(["source","m.md","ab",1,2])")));
  // The same fields fail under the other tag, since "git" expects two bindings and a head.
  EXPECT_FALSE(core::codec::read<BranchMergeObservation>(j(R"({"kind":"git",)" + source + "}")));
  // A size is unsigned, so -1 does not read.
  EXPECT_FALSE(core::codec::read<BranchMergeObservation>(
      j(R"({"kind":"source","locator":"m.md","sha256":"ab","size":-1,"observed_at":2})")));

  EXPECT_EQ(*core::codec::read<BranchCloseOutcome>(j(R"("merged")")), BranchCloseOutcome::Merged);
  // An outcome also reads from an object with the word as its single key and null as its value.
  EXPECT_EQ(*core::codec::read<BranchCloseOutcome>(j(R"({"abandoned":null})")),
            BranchCloseOutcome::Abandoned);
  // Wrong case, no key, two keys and a bare number are all refused.
  for (const char* bad : {R"("Merged")", "{}", R"({"merged":null,"abandoned":null})", "1"})
    EXPECT_FALSE(core::codec::read<BranchCloseOutcome>(j(bad))) << bad;

  // Ends right after the `index` key, so each case supplies the number and the closing brace.
  const std::string loop = R"({"checkpoint_id":")" + id26("0K") +
                           R"(","checkpoint_revision":1,"session_id":")" + id26("0S") +
                           R"(","work_item_id":null,"text":"t","index":)";
  EXPECT_TRUE(core::codec::read<BranchOpenLoop>(j(loop + "2,\"more\":1}")));
  // 2.0 is written as a fraction, and an index must be a whole number.
  EXPECT_FALSE(core::codec::read<BranchOpenLoop>(j(loop + "2.0}")));
}

}  // namespace
}  // namespace kiv::store::branch
