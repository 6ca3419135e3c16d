/*
 * Checks the JSON forms of the compaction records, and the array forms of some content review and
 * session records, through the codec. Texts are parsed to a Json value first and then read, so the
 * messages expected here carry no line and column. Refusals go through read_error, which turns a
 * result into one string; accepted values are compared field by field or as written text. Where
 * only the refusal matters, a test asks that the string differ from "(read)" and leaves the
 * wording open.
 */
#include "core/compaction/compaction_records.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/content_review/content_review.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/session/mcp_records.hpp"
#include "core/testing/json.hpp"

namespace kiv::core::compaction {
namespace {

using core::testing::j;

// Gives "(read)" on success and the message on failure, so one comparison covers both outcomes.
// Every failure must also be of the Json kind.
template <class R>
std::string read_error(std::string_view text) {
  auto r = codec::read<R>(j(text));
  if (r) return "(read)";
  EXPECT_EQ(r.error().kind, ErrorKind::Json);
  return r.error().display();
}

// The eight members without a default, with no braces around them. The trigger is "manual" because
// the struct starts as Automatic: a read that skipped it would show.
constexpr std::string_view kRequired =
    R"("compaction_id":"c1","sequence":2,"observed_at":5,"trigger":"manual","model":"m","source":"host",)"
    R"("measurement_scope":"unknown","measurement_basis":"unknown")";

// `extra` must bring its own leading comma, as in `,"usage":null`, because it is put straight
// after the last required member.
std::string observation_text(std::string_view extra = "") {
  // The doubled braces come out as the object's own single braces.
  return fmt::format("{{{}{}}}", kRequired, extra);
}

TEST(CompactionRecords, WritesEveryMemberAndReadsItsArrayFormBack) {
  // The trigger, scope and basis are left at their initial values, which appear below as
  // "automatic", "unknown" and "unknown".
  CompactionObservation bare{
      .compaction_id = "c1", .sequence = 2, .observed_at = 5, .model = "m", .source = "s"};
  // A Json object is written in key order, so after_tokens leads here though compaction_id is
  // declared first.
  EXPECT_EQ(json::compact(codec::to_json(bare)),
            R"({"after_tokens":null,"before_tokens":null,"compaction_id":"c1","context_window_tokens":null,)"
            R"("duration_ms":null,"measurement_basis":"unknown","measurement_scope":"unknown","model":"m",)"
            R"("observed_at":5,"sequence":2,"source":"s","trigger":"automatic","usage":null})");
  // The array form of thirteen elements reads back equal.
  auto positional = codec::read<CompactionObservation>(
      j(R"(["c1",2,5,"automatic","m","s","unknown","unknown",null,null,null,null,null])"));
  ASSERT_TRUE(positional) << positional.error().display();
  // Equality over the whole struct catches two elements read in swapped places.
  EXPECT_EQ(*positional, bare);

  EXPECT_EQ(json::compact(codec::to_json(CompactionPolicy{80})),
            R"({"post_compaction_threshold_percent":80})");
}

TEST(CompactionRecords, ReadsKeyedAndPositionalForms) {
  auto only_required = codec::read<CompactionObservation>(j(observation_text()));
  ASSERT_TRUE(only_required) << only_required.error().display();
  EXPECT_FALSE(only_required->before_tokens);
  EXPECT_FALSE(only_required->usage);
  EXPECT_EQ(only_required->trigger, CompactionTrigger::Manual);

  // A null usage is none, but an empty object is a usage whose four figures are all unknown.
  auto null_usage = codec::read<CompactionObservation>(j(observation_text(R"(,"usage":null)")));
  ASSERT_TRUE(null_usage);
  EXPECT_FALSE(null_usage->usage);
  auto empty_usage = codec::read<CompactionObservation>(j(observation_text(R"(,"usage":{})")));
  ASSERT_TRUE(empty_usage);
  EXPECT_EQ(empty_usage->usage, CompactionUsage{});

  auto integer_cost = codec::read<CompactionUsage>(j(R"({"cost_usd":3})"));
  ASSERT_TRUE(integer_cost);
  EXPECT_EQ(integer_cost->cost_usd, 3.0);
  // A cost has no lower bound in the reader; -2 is kept as given.
  auto negative_cost = codec::read<CompactionUsage>(j(R"([null,null,null,-2])"));
  ASSERT_TRUE(negative_cost);
  EXPECT_EQ(negative_cost->cost_usd, -2.0);
  // The forms mix by level: an array may stand for the nested record inside an object.
  auto nested_array = codec::read<CompactionObservation>(j(observation_text(R"(,"usage":[1,2,3,2])")));
  ASSERT_TRUE(nested_array);
  EXPECT_EQ(nested_array->usage->cost_usd, 2.0);

  // observed_at is signed and may be negative, and the trigger is given in its one-member object
  // form.
  auto past_epoch = codec::read<CompactionObservation>(
      j(R"(["c1",1,-1,{"manual":null},"m","s","full_request","host_reported",1,2,3,4,null])"));
  ASSERT_TRUE(past_epoch) << past_epoch.error().display();
  EXPECT_EQ(past_epoch->observed_at, -1);
  EXPECT_EQ(past_epoch->trigger, CompactionTrigger::Manual);
}

TEST(CompactionRecords, RefusesWhatTheFormsDoNotAllow) {
  EXPECT_NE(read_error<CompactionUsage>(R"({"input_tokens":-1})"), "(read)");
  EXPECT_NE(read_error<CompactionObservation>(observation_text(R"(,"extra":1)")), "(read)");
  EXPECT_NE(read_error<CompactionUsage>(R"({"tokens":1})"), "(read)");
  // 1.0 is a floating-point number, and an integer field refuses it although its value is whole.
  EXPECT_NE(read_error<CompactionObservation>(
                R"({"compaction_id":"c1","sequence":1.0,"observed_at":5,"trigger":"manual","model":"m",)"
                R"("source":"s","measurement_scope":"unknown","measurement_basis":"unknown"})"),
            "(read)");
  // Both trigger and model are left out; the one declared first is named.
  EXPECT_EQ(
      read_error<CompactionObservation>(R"({"compaction_id":"c1","sequence":1,"observed_at":5,"source":"s",)"
                                        R"("measurement_scope":"unknown","measurement_basis":"unknown"})"),
      "missing field `trigger`");
  // Only the final null is gone. An optional field still needs its place in the array.
  EXPECT_EQ(read_error<CompactionObservation>(
                R"(["c1",2,5,"automatic","m","s","unknown","unknown",null,null,null,null])"),
            "invalid length 12, expected struct CompactionObservation with 13 elements");
  // Fourteen elements, one more than the record has fields.
  EXPECT_NE(read_error<CompactionObservation>(
                R"(["c1",2,5,"automatic","m","s","unknown","unknown",null,null,null,null,null,null])"),
            "(read)");
  EXPECT_EQ(read_error<CompactionUsage>("[1,2,3]"),
            "invalid length 3, expected struct CompactionUsage with 4 elements");
}

TEST(ContentReviewRecords, ReadTheArrayForm) {
  using content_review::ContentFinding;
  using content_review::SourceContentReview;
  const std::string hex(64, 'a');
  // {0} puts the same 64-character text in both places.
  auto finding = codec::read<ContentFinding>(
      j(fmt::format(R"(["{0}","environment_dump","{0}",true,null,null,null,null])", hex)));
  ASSERT_TRUE(finding) << finding.error().display();
  EXPECT_FALSE(finding->structured_path);
  EXPECT_FALSE(finding->decoded_format);
  EXPECT_EQ(finding->category, secrets::SensitiveCategory::EnvironmentDump);
  EXPECT_EQ(read_error<ContentFinding>(fmt::format(R"(["{0}","credential","{0}",true,null,null,null])", hex)),
            "invalid length 7, expected struct ContentFinding with 8 elements");
  // Eight elements this time, so the length is right and the refusal comes from the category:
  // "environment" is only the start of a known name.
  EXPECT_NE(
      read_error<ContentFinding>(fmt::format(R"(["{0}","environment","{0}",true,null,null,null,null])", hex)),
      "(read)");

  // The assessment is itself in array form and is set into the review's array as its third
  // element.
  const std::string assessment = fmt::format(R"([1,6,"a.md","{}",[]])", hex);
  auto review = codec::read<SourceContentReview>(j(fmt::format(R"(["/r",1,{},"me",5,[]])", assessment)));
  ASSERT_TRUE(review) << review.error().display();
  EXPECT_TRUE(review->decisions.empty());
  // 4294967296 is 2^32, one past the largest unsigned 32-bit integer; the same text with 1 in its
  // place was read above.
  EXPECT_NE(read_error<SourceContentReview>(fmt::format(R"(["/r",4294967296,{},"me",5,[]])", assessment)),
            "(read)");
  EXPECT_EQ(read_error<content_review::PublicContentDecision>(R"(["f"])"),
            "invalid length 1, expected struct PublicContentDecision with 2 elements");
}

TEST(NestedRecords, AClientQuestionRefusesUnknownKeys) {
  // Left without its closing brace so that each case can end it differently.
  const std::string wait =
      R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","client":"c","session_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV",)"
      R"("checkpoint_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","question":"q","status":"pending","reply":null,)"
      R"("created_at":1,"revision":1)";
  // Reading the plain text first shows that the extra key alone causes the refusal after it.
  EXPECT_EQ(read_error<session::McpWait>(wait + "}"), "(read)");
  EXPECT_NE(read_error<session::McpWait>(wait + R"(,"extra":1})"), "(read)");
}

}  // namespace
}  // namespace kiv::core::compaction

namespace kiv::core::compaction {
namespace {

// A cost given as an integer is a floating-point amount in every form it is written back in.
TEST(CompactionRecords, IntegerCostIsWrittenAsFloatingPoint) {
  auto usage = codec::read<CompactionUsage>(j(R"({"cost_usd":3,"input_tokens":7})"));
  ASSERT_TRUE(usage);
  // The three writers are checked apart because they differ in order: to_json gives key order,
  // while to_text keeps the declared order.
  EXPECT_EQ(json::compact(codec::to_json(*usage)),
            R"({"cached_input_tokens":null,"cost_usd":3.0,"input_tokens":7,"output_tokens":null})");
  EXPECT_EQ(codec::to_text(*usage),
            R"({"input_tokens":7,"output_tokens":null,"cached_input_tokens":null,"cost_usd":3.0})");
  // cost_usd is declared last, so the pretty text must end with it.
  EXPECT_TRUE(codec::to_pretty_text(*usage).ends_with("\n  \"cost_usd\": 3.0\n}"))
      << codec::to_pretty_text(*usage);
  // The stored number itself must be floating point, not just its written form.
  EXPECT_TRUE(codec::to_json(*usage)["cost_usd"].is_number_float());
}

}  // namespace
}  // namespace kiv::core::compaction
