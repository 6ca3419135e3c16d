/*
 * Exercises the checks that let flagged text out of the store only when it matches entities whose
 * source has a current stored review. The fixture writes one rule with a flagged text and a review
 * that covers it. The tests then load that entity, check loose text against chosen entities, check
 * whole output values, and compare the scans over compact text with the check over the value. They
 * work on the rows SetUp leaves behind, and a test that needs another state changes those rows
 * with raw SQL before its next check.
 */
#include "store/content_review/reviewed_entities.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "store/content_review/source_review.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::content_review {
namespace {

// A rule of source SRC whose text is flagged, projected at source revision 1
// and covered by the source's stored review.
class ReviewedEntitiesTest : public testing::ProjectStoreTest {
 protected:
  // The order matters: the source gets its fingerprint first, then the rule row is added, and the
  // review is stored last, because storing it checks it against the rule's payload.
  void SetUp() override {
    ProjectStoreTest::SetUp();
    // The same fingerprint is handed to replace_source_review below. Loading a review compares the
    // stored fingerprint with the source's own, so a difference between the two would make the
    // review stale in every test.
    raw_exec("UPDATE sources SET fingerprint='sha256:aa',revision=1");
    ref_ = core::Json::object({{"source_id", tid("SRC")},
                               {"locator", "SRC.md"},
                               {"source_revision", 1},
                               {"source_fingerprint", "sha256:aa"},
                               {"pointer", nullptr},
                               {"start_line", nullptr},
                               {"end_line", nullptr},
                               {"section_fingerprint", nullptr}});
    // The text is padded with two blanks on each side, while the review and the outputs below use
    // it without them. The passing cases therefore also show that the surrounding blanks do not
    // count as a difference.
    rule_ = core::Json::object({{"id", tid("R1")},
                                {"external_key", "R1"},
                                {"revision", 2},
                                {"source_ref", ref_},
                                {"text", "  password = hunter2x  "},
                                {"unresolved", core::Json::array()}});
    add_row("rules", "R1", rule_, 2);

    auto assessment = core::content_review::scan_source_content("password = hunter2x", "SRC.md");
    ASSERT_TRUE(assessment);
    SourceContentReview review;
    review.project_root = "/root";
    review.reviewer = "alice";
    review.reviewed_at = 5;
    review.assessment = *assessment;
    // Each finding gets a decision that names it by its id.
    for (const auto& f : assessment->findings) review.decisions.push_back({f.id, "public example"});
    // Read back after the update above, so that the configuration and adapter written into the
    // review row are the ones later loads will compare against.
    auto source = sources::find_active_source(store_, p_, tid("SRC"));
    ASSERT_TRUE(source);
    auto stored = replace_source_review(store_.connection, *source, "sha256:aa", rule_, review);
    ASSERT_TRUE(stored) << stored.error().text;
  }
  // Inserts a projected row at source revision 1. The id comes from the tag alone, so the same tag
  // in two tables gives two rows with one id, while the external key also takes the table name:
  // "R1" in goals becomes "R1goals". The payload goes into the SQL between single quotes and must
  // not contain one itself.
  void add_row(const std::string& table, const std::string& tag, const core::Json& payload, int revision,
               int active = 1) {
    // Rules and goals get one more column, filled with an empty string; for other tables both
    // pieces stay empty and the statement keeps its common columns.
    const std::string extra = table == "rules" ? ",text" : table == "goals" ? ",status" : "";
    const std::string extra_value = extra.empty() ? "" : ",''";
    raw_exec(fmt::format(
        "INSERT INTO {}(id,project_id,external_key,source_id,source_ref_json,source_revision,"
        "revision,active,payload_json,updated_at{}) VALUES('{}','{}','{}','{}','{{}}',1,{},{},'{}',0{})",
        table, extra, tid(tag), p_, tag + table, tid("SRC"), revision, active, core::json::compact(payload),
        extra_value));
  }
  // An output entry for the rule with the stored id, revision and provenance. Only the summary
  // varies, so a refusal can be traced to that text unless the test edits another member.
  core::Json hit(std::string summary) {
    return core::Json::object({{"id", tid("R1")},
                               {"kind", "rule"},
                               {"revision", 2},
                               {"source_ref", ref_},
                               {"summary", std::move(summary)}});
  }
  // Gives an empty string on success, so that one comparison covers both the accepted and the
  // refused outputs.
  std::string output_error(const core::Json& output) {
    auto r = verify_reviewed_output(store_.connection, output);
    return r ? "" : r.error().text;
  }

  core::Json ref_;
  core::Json rule_;
};

TEST_F(ReviewedEntitiesTest, LoadsOnlyTheOneCurrentEntity) {
  auto rule = load_reviewed_entity(store_.connection, p_, tid("R1"), 2, std::nullopt);
  ASSERT_TRUE(rule) << rule.error().text;
  EXPECT_EQ(*rule, rule_);
  const std::string not_current = "reviewed entity is not a current source projection";
  // The row is at revision 2 and is a rule. The first pair asks for the wrong revision, the second
  // for the right revision under the wrong kind, and both get the same answer.
  for (auto [revision, kind] : {std::pair<uint64_t, std::optional<std::string>>{1, std::nullopt},
                                std::pair<uint64_t, std::optional<std::string>>{2, "goal"}}) {
    auto r = load_reviewed_entity(store_.connection, p_, tid("R1"), revision, kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, not_current);
  }
  // 2^63 is one more than the largest signed 64-bit integer, which is the widest integer SQLite
  // stores, so it must be refused as an overflow and not wrap to a negative revision.
  auto overflow = load_reviewed_entity(store_.connection, p_, tid("R1"), uint64_t{1} << 63, std::nullopt);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().text, "entity revision overflow");

  add_row("goals", "R1", rule_, 2);  // the same id in a second table
  // With neither project nor kind given, the rule and the goal both match the id and revision. The
  // lookup must refuse instead of picking one.
  auto ambiguous = load_reviewed_entity(store_.connection, std::nullopt, tid("R1"), 2, std::nullopt);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().text, "ambiguous reviewed entity identity");
  // Naming the kind settles the ambiguity, and so does making the goal inactive below, since
  // inactive rows are not candidates.
  EXPECT_TRUE(load_reviewed_entity(store_.connection, std::nullopt, tid("R1"), 2, "rule"));
  raw_exec("UPDATE goals SET active=0");
  EXPECT_TRUE(load_reviewed_entity(store_.connection, std::nullopt, tid("R1"), 2, std::nullopt));
}

TEST_F(ReviewedEntitiesTest, FlaggedTextNeedsTheReviewedEntitiesItCameFrom) {
  const std::string flagged = "password = hunter2x";
  const std::string uncovered = "output is not covered by the selected reviewed entity fields";
  EXPECT_TRUE(verify_reviewed_entities(store_.connection, p_, {}, "plain words"));
  auto alone = verify_reviewed_entities(store_.connection, p_, {}, flagged);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().text, uncovered);
  // A wrong kind, and below it revision 3 where 2 is stored, are reported with the same message as
  // naming no entity at all.
  auto other_kind = verify_reviewed_entities(store_.connection, p_, {{tid("R1"), "session", 2}}, flagged);
  ASSERT_FALSE(other_kind);
  EXPECT_EQ(other_kind.error().text, uncovered);
  auto gone = verify_reviewed_entities(store_.connection, p_, {{tid("R1"), "rule", 3}}, flagged);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, uncovered);
  auto covered = verify_reviewed_items(store_, p_, {{tid("R1"), "rule", 2}}, flagged);
  EXPECT_TRUE(covered) << covered.error().text;

  // A stale source review lets nothing through.
  raw_exec("UPDATE sources SET freshness='stale'");
  EXPECT_FALSE(verify_reviewed_entities(store_.connection, p_, {{tid("R1"), "rule", 2}}, flagged));
}

TEST_F(ReviewedEntitiesTest, EntityOutputMustMatchItsPersistedFields) {
  EXPECT_EQ(output_error(hit("password = hunter2x")), "");
  EXPECT_EQ(output_error(core::Json::array({hit("password = hunter2x"), "plain"})), "");
  // One character differs from the persisted text. The right id, revision and provenance do not
  // make up for that.
  EXPECT_EQ(output_error(hit("password = hunter2y")),
            "reviewed output field differs from the selected persisted field");
  core::Json no_revision = hit("password = hunter2x");
  // The revision must be a non-negative number: the string "2" is refused although it spells the
  // right value, and so is -2.
  no_revision["revision"] = "2";
  EXPECT_EQ(output_error(no_revision), "reviewed output lacks an entity revision");
  no_revision["revision"] = -2;
  EXPECT_EQ(output_error(no_revision), "reviewed output lacks an entity revision");
  core::Json moved = hit("password = hunter2x");
  // The text still matches the persisted one; only the provenance moves from source revision 1 to
  // 2, and that alone is enough for a refusal.
  moved["source_ref"]["source_revision"] = 2;
  EXPECT_EQ(output_error(moved), "reviewed output provenance differs from its persisted entity");

  // A work detail carries its provenance outside the work object.
  core::Json other_ref = ref_;
  other_ref["locator"] = "elsewhere.md";
  core::Json detail = core::Json::object(
      {{"source_ref", ref_},
       {"work", core::Json::object({{"source_ref", other_ref}, {"note", "password = hunter2x"}})}});
  EXPECT_EQ(output_error(detail), "work detail provenance is inconsistent");
  // Flagged text outside any entity output is refused by the classifier.
  auto loose =
      verify_reviewed_output(store_.connection, core::Json::object({{"note", "password = hunter2x"}}));
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().kind, core::ErrorKind::RuleViolation);
}

// The check over a compact text answers as the check over the value, and builds the value only
// when the text may hold a finding.
TEST_F(ReviewedEntitiesTest, CompactTextCheckAnswersAsTheValueCheck) {
  core::Json deep = "plain";
  // Wraps the text one level deeper than kMaxDepth. The text is harmless, but the scan must answer
  // that it may hold a finding, which leaves the verdict to the value check.
  for (int i = 0; i < core::json::kMaxDepth + 1; ++i) deep = core::Json::array({deep});
  // As deep, with a comma at every level: cut into pieces, the depth runs on across them.
  core::Json deep_cut = "plain";
  for (int i = 0; i < core::json::kMaxDepth + 1; ++i) deep_cut = core::Json::array({1, deep_cut});
  core::Json loose = core::Json::object({{"note", "password = hunter2x"}});
  // The flag beside each value says whether the text scan must ask for the value. It is not the
  // verdict: the hunter2x entry is accepted and the hunter2y entry refused, yet both are true
  // here.
  const std::vector<std::pair<core::Json, bool>> cases = {
      {core::Json::object({{"id", "R1"}, {"text", "Keep invariant 4 whatever the change."}, {"n", 3}}),
       false},
      {core::Json::array({"line one\nline \"two\"\t\x01", nullptr, 1.5, true}), false},
      {hit("password = hunter2x"), true},
      {core::Json::array({hit("password = hunter2x"), "plain"}), true},
      {hit("password = hunter2y"), true},
      {loose, true},
      // Escaped in the text, flagged once read back.
      {core::Json::object({{"note", "first line\npassword = hunter2x"}}), true},
      // A name that labels its value, with a value the classifier alone would pass.
      {core::Json::object({{"password", "hunter2x"}}), true},
      {core::Json::object({{"token", core::Json::array({1})}}), true},
      {deep, true},
      {deep_cut, true},
  };
  // Pieces cut after every comma between tokens, as a writer that hands on whole elements cuts them.
  auto cut = [](const std::string& compact) {
    std::vector<std::string> pieces(1);
    bool in_string = false;
    for (size_t i = 0; i < compact.size(); ++i) {
      pieces.back() += compact[i];
      // An escaped character is copied together with its backslash, so that \" does not end the
      // string and a later comma inside it is not taken for a cut.
      if (in_string && compact[i] == '\\') {
        pieces.back() += compact[++i];
      } else if (compact[i] == '"') {
        in_string = !in_string;
      } else if (!in_string && compact[i] == ',') {
        // The comma stays at the end of the piece it closes: [1,[1,"plain"]] becomes [1, then [1,
        // then "plain"]].
        pieces.emplace_back();
      }
    }
    return pieces;
  };
  for (const auto& [value, may_hold] : cases) {
    const std::string compact = core::json::compact(value);
    EXPECT_EQ(compact_output_may_hold_findings(compact), may_hold) << compact;
    const std::vector<std::string> pieces = cut(compact);
    // One scan object takes the pieces in order, because nesting and labels can start in one piece
    // and end in another.
    CompactOutputScan scan;
    for (const auto& piece : pieces) scan.feed(piece);
    EXPECT_EQ(scan.may_hold_findings(), may_hold) << compact;
    int built_from_pieces = 0;
    auto by_pieces = verify_reviewed_output_pieces(
        store_.connection,
        [&](const std::function<void(std::string_view)>& sink) {
          for (const auto& piece : pieces) sink(piece);
        },
        [&] {
          ++built_from_pieces;
          return value;
        });
    int built = 0;
    auto by_text = verify_reviewed_output_text(store_.connection, compact, [&] {
      ++built;
      return value;
    });
    auto by_value = verify_reviewed_output(store_.connection, value);
    // The value is built once when the text may hold a finding and not at all otherwise, which is
    // the saving the text check exists for.
    EXPECT_EQ(built, may_hold ? 1 : 0) << compact;
    EXPECT_EQ(built_from_pieces, built) << compact;
    // These stop the test on a mismatch, since the comparison below reads the error of all three
    // results.
    ASSERT_EQ(by_text.has_value(), by_value.has_value()) << compact;
    ASSERT_EQ(by_pieces.has_value(), by_value.has_value()) << compact;
    if (!by_value) {
      EXPECT_EQ(by_text.error().display(), by_value.error().display()) << compact;
      EXPECT_EQ(by_pieces.error().display(), by_value.error().display()) << compact;
    }
  }
  // Text the core writer never writes is not judged clean.
  EXPECT_TRUE(compact_output_may_hold_findings(R"(["\u1234"])"));
  // The string never closes, so the scan ends inside it and must answer that a finding is
  // possible.
  EXPECT_TRUE(compact_output_may_hold_findings(R"(["unterminated)"));
}

}  // namespace
}  // namespace kiv::store::content_review
