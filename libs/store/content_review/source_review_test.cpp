/*
 * Tests how a source's review is stored, how it stops being valid, and which text it lets through.
 * The fixture prepares a source and a review for one flagged text but does not store it, so each
 * test chooses when the row appears. Tests then alter the source or the review row with raw SQL
 * and load again, which separates a stale review, an altered receipt and a receipt that cannot be
 * decoded.
 */
#include "store/content_review/source_review.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/json/value.hpp"
#include "store/projection/projected_payload.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::content_review {
namespace {

// Holds the same text that SetUp scans, so review_ covers it.
const core::Json kFlagged = core::Json::parse(R"({"summary":"password = hunter2x"})");

class SourceReviewTest : public testing::ProjectStoreTest {
 protected:
  void SetUp() override {
    ProjectStoreTest::SetUp();
    // The members are deliberately out of byte order, so that the stored configuration must differ
    // from this text and show the canonical order.
    raw_exec("UPDATE sources SET fingerprint='sha256:aa',config_json='{\"b\":1,\"a\":2}'");
    auto assessment = core::content_review::scan_source_content("password = hunter2x", "file://SRC.md");
    ASSERT_TRUE(assessment);
    review_.project_root = "/root";
    review_.reviewer = "alice";
    review_.reviewed_at = 5;
    review_.assessment = *assessment;
    for (const auto& f : assessment->findings) review_.decisions.push_back({f.id, "public example"});
  }
  // Reads the source on each call, so changes made through raw SQL are seen. A failed lookup is
  // recorded as a test failure and an empty source is returned, which keeps the helper from
  // reading a missing value.
  sources::Source source() {
    auto s = sources::find_active_source(store_, p_, tid("SRC"));
    EXPECT_TRUE(s) << s.error().text;
    return s ? *s : sources::Source{};
  }
  // The fingerprint matches the one SetUp gives the source; a test that changes the source
  // afterwards makes the stored review stale.
  core::Status store_review(const std::optional<SourceContentReview>& review) {
    return replace_source_review(store_.connection, source(), "sha256:aa", kFlagged, review);
  }
  // An empty string means that loading succeeded, whether or not a review was found.
  std::string load_error() {
    auto r = load_source_review(store_.connection, source());
    return r ? "" : r.error().text;
  }
  SourceContentReview review_;
};

TEST_F(SourceReviewTest, StoresOneIntactRowPerSourceAndRemovesIt) {
  ASSERT_TRUE(store_review(review_));
  // The second call meets the existing row and takes the update branch, so the count below stays
  // at 1.
  ASSERT_TRUE(store_review(review_));
  EXPECT_EQ(raw_int("SELECT count(*) FROM source_content_reviews"), 1);
  // Spelled as a number and not through the constant, so a change of policy version fails here and
  // has to be made knowingly.
  EXPECT_EQ(raw_int("SELECT policy_version FROM source_content_reviews"), 6);

  const std::string canonical = core::json::compact(core::codec::to_json(review_));
  auto id = review_receipt_id(core::codec::to_json(review_));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, core::hash::sha256_hex(canonical));
  // The stored receipt is the compact text the digest was made from, and the configuration has its
  // members sorted, a before b.
  EXPECT_EQ(raw_int(fmt::format("SELECT count(*) FROM source_content_reviews WHERE receipt_id='{}' AND "
                                "receipt_json='{}' AND source_config_json='{{\"a\":2,\"b\":1}}'",
                                *id, canonical)),
            1);

  auto loaded = load_source_review(store_.connection, source());
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(*loaded, review_);
  auto same = check_source_review(store_, source(), review_);
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);

  ASSERT_TRUE(store_review(std::nullopt));
  EXPECT_EQ(raw_int("SELECT count(*) FROM source_content_reviews"), 0);
  ASSERT_TRUE(store_review(std::nullopt));  // nothing to remove is no failure
  // With the row gone, expecting no review is a match and answers true.
  auto none = check_source_review(store_, source(), std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(*none);
}

TEST_F(SourceReviewTest, AStoredReviewTurnsStaleOrInconsistent) {
  const std::string stale = "source content review is stale; refresh and review the current source";
  const std::string broken = "content review archive is inconsistent";
  // Each case is one change made after storing the review, with the load error it must cause; an
  // empty string means the review stays valid.
  struct Case {
    const char* change;
    std::string error;
  } cases[] = {
      {"UPDATE sources SET freshness='stale'", stale},
      {"UPDATE sources SET freshness='unavailable'", stale},
      {"UPDATE sources SET fingerprint='sha256:bb'", stale},
      {"UPDATE sources SET config_json='{\"a\":2,\"b\":3}'", stale},
      {"UPDATE sources SET adapter='other'", stale},
      {"UPDATE source_content_reviews SET policy_version=5", stale},
      {"UPDATE source_content_reviews SET receipt_json=replace(receipt_json,'alice','mallory')", broken},
      // The same configuration or receipt written differently is still the same.
      {"UPDATE sources SET config_json='{ \"a\" : 2, \"b\" : 1 }'", ""},
      {"UPDATE source_content_reviews SET receipt_json=json_pretty(receipt_json)", ""},
  };
  for (const Case& c : cases) {
    // Puts back the source that the previous case altered and drops its review. This has to come
    // before the review is stored, because storing copies the configuration and adapter into the
    // row.
    raw_exec(
        "DELETE FROM source_content_reviews; UPDATE sources SET freshness='fresh',fingerprint='sha256:aa',"
        "adapter='a',config_json='{\"b\":1,\"a\":2}'");
    ASSERT_TRUE(store_review(review_));
    raw_exec(c.change);
    EXPECT_EQ(load_error(), c.error) << c.change;
    // A stale or altered review is an answer of false here and not an error, so the call itself
    // must succeed in each case.
    auto matches = check_source_review(store_, source(), review_);
    ASSERT_TRUE(matches) << c.change;
    EXPECT_EQ(*matches, c.error.empty()) << c.change;
  }
}

TEST_F(SourceReviewTest, FlaggedTextPassesOnlyUnderACoveringCurrentReview) {
  const core::Json clean = core::Json::parse(R"({"summary":"nothing to see"})");
  EXPECT_TRUE(require_reviewed_source(store_.connection, source(), clean));

  // With no stored review, the caller sees the classifier's own rejection, including the category
  // of the finding.
  auto unreviewed = require_reviewed_source(store_.connection, source(), kFlagged);
  ASSERT_FALSE(unreviewed);
  EXPECT_EQ(unreviewed.error().kind, core::ErrorKind::RuleViolation);
  EXPECT_NE(unreviewed.error().text.find("; category=labelled_value"), std::string::npos);

  ASSERT_TRUE(store_review(review_));
  EXPECT_TRUE(require_reviewed_source(store_.connection, source(), kFlagged));
  // The review is current, but it covers only the text it was made for; another flagged text is
  // still refused.
  auto other = require_reviewed_source(store_.connection, source(),
                                       core::Json::parse(R"({"summary":"token = s3cr3tvalue99"})"));
  EXPECT_FALSE(other);

  // The gate every reader of projected rows passes them through.
  const std::string payload = core::json::compact(kFlagged);
  // Hands the value back unchanged, so a failed read can only come from the parsing or the review
  // check before it.
  auto decode = [](const core::Json& v) -> core::Result<core::Json> { return v; };
  // The source is fetched inside the lambda because the check keeps a copy. Built once outside, it
  // would go on seeing a fresh source after the update below.
  auto read = [&] {
    return projection::decode_projected_payload<core::Json>(
        payload, reviewed_source_check(store_.connection, source()), decode);
  };
  EXPECT_TRUE(read());

  raw_exec("UPDATE sources SET freshness='stale'");
  auto gated = read();
  ASSERT_FALSE(gated);
  // The projection reader reports its own error kind, while the direct call below shows the
  // conflict underneath.
  EXPECT_EQ(gated.error().kind, core::ErrorKind::ContextIncomplete);
  auto stale = require_reviewed_source(store_.connection, source(), kFlagged);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, core::ErrorKind::SourceConflict);

  // A review that does not cover the projected value is refused and nothing is stored.
  raw_exec("UPDATE sources SET freshness='fresh'; DELETE FROM source_content_reviews");
  auto uncovered =
      replace_source_review(store_.connection, source(), "sha256:aa",
                            core::Json::parse(R"({"summary":"token = s3cr3tvalue99"})"), review_);
  EXPECT_FALSE(uncovered);
  // The table was emptied just before, so a count of 0 shows that the refused review was turned
  // away before the insert.
  EXPECT_EQ(raw_int("SELECT count(*) FROM source_content_reviews"), 0);
}

TEST_F(SourceReviewTest, AStoredReceiptIsReadStrictly) {
  ASSERT_TRUE(store_review(review_));
  const core::Json base = core::codec::to_json(review_);
  const core::Json finding = base["assessment"]["findings"][0];
  core::Json finding_array = core::Json::array();
  // A finding may also be read as an array, where position stands in for the name, so this order
  // must follow the order of the record's fields.
  for (const char* key :
       {"id", "category", "signature", "reviewable", "line", "column", "structured_path", "decoded_format"}) {
    finding_array.push_back(finding[key]);
  }
  // Each case edits a valid receipt in one respect and says whether it must still decode.
  const struct {
    const char* name;
    std::function<void(core::Json&)> edit;
    bool reads;
  } cases[] = {
      {"optional finding keys left out",
       [](core::Json& r) {
         for (const char* key : {"line", "column", "structured_path", "decoded_format"})
           r["assessment"]["findings"][0].erase(key);
       },
       true},
      {"negative time", [](core::Json& r) { r["reviewed_at"] = -1; }, true},
      {"structured path",
       [](core::Json& r) {
         r["assessment"]["findings"][0]["structured_path"] = {0, 2};
       },
       true},
      {"finding as its array", [&](core::Json& r) { r["assessment"]["findings"][0] = finding_array; }, true},
      {"short finding array",
       [&](core::Json& r) {
         core::Json a = finding_array;
         // Leaves seven of the eight values. The array form must be complete, even though the last
         // key may be left out of the object form.
         a.erase(a.size() - 1);
         r["assessment"]["findings"][0] = a;
       },
       false},
      {"no decisions", [](core::Json& r) { r.erase("decisions"); }, false},
      {"extra decision key", [](core::Json& r) { r["decisions"][0]["note"] = "x"; }, false},
      {"extra top key", [](core::Json& r) { r["extra"] = 1; }, false},
      {"category case", [](core::Json& r) { r["assessment"]["findings"][0]["category"] = "Credential"; },
       false},
      {"negative path",
       [](core::Json& r) {
         // The same shape with 0 and 2 is accepted above, so the refusal is due to the negative
         // element.
         r["assessment"]["findings"][0]["structured_path"] = {0, -1};
       },
       false},
      {"version range", [](core::Json& r) { r["version"] = uint64_t{4294967296}; }, false},
      {"version float", [](core::Json& r) { r["version"] = 1.0; }, false},
  };
  for (const auto& c : cases) {
    // Each case starts from its own copy, so that edits do not add up.
    core::Json receipt = base;
    c.edit(receipt);
    // Stored with its own digest, so that only the reading can refuse it.
    const std::string text = core::json::compact(receipt);
    // Text and digest are replaced together. With the old digest, loading would stop at the
    // inconsistency check and never reach the decoding this test is about.
    raw_exec(fmt::format("UPDATE source_content_reviews SET receipt_json='{}',receipt_id='{}'", text,
                         core::hash::sha256_hex(text)));
    auto loaded = load_source_review(store_.connection, source());
    EXPECT_EQ(loaded.has_value(), c.reads) << c.name << ": " << (loaded ? "" : loaded.error().text);
    if (!loaded) {
      // A Json error shows that the refusal came from decoding; a stale row or a wrong digest
      // would give a SourceConflict.
      EXPECT_EQ(loaded.error().kind, core::ErrorKind::Json) << c.name;
    }
  }
}

}  // namespace
}  // namespace kiv::store::content_review
