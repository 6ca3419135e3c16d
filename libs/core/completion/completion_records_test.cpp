/*
 * Pins the serialized form of the completion records: JSON goes in through codec::read, and the
 * tests compare error texts, defaulted fields and the text written back. The request and the
 * binding refuse fields they do not list, while reports and checks skip them.
 */
#include "core/completion/completion_records.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/testing/json.hpp"

namespace kiv::core::completion {
namespace {

using core::testing::j;

TEST(CompletionBindingForm, StrictWithFiveElements) {
  auto extra = codec::read<CompletionBinding>(j(
      R"({"version":1,"source_sha":"a","minimum_level":"locally_verified","acceptance":[],"evidence":[],"x":1})"));
  // The message lists the fields in declared order, so reordering the layout changes this text
  // too.
  EXPECT_EQ(extra.error().display(),
            "unknown field `x`, expected one of `version`, `source_sha`, `minimum_level`, `acceptance`, "
            "`evidence`");
  // Array input is matched by position and needs all five values; here `evidence` is left off the
  // end.
  EXPECT_EQ(codec::read<CompletionBinding>(j(R"([1,"a","locally_verified",[]])")).error().display(),
            "invalid length 4, expected struct CompletionBinding with 5 elements");
  // This id has 25 characters, one short of a ULID's 26.
  EXPECT_EQ(codec::read<AcceptanceEvidenceBinding>(
                j(R"({"criterion":"c","evidence":["01ARZ3NDEKTSV4RRFFQ69G5FA"]})"))
                .error()
                .display(),
            "invalid length");
  // Reading checks form only; the rules judge version and sizes afterwards.
  auto b = codec::read<CompletionBinding>(
      j(R"([7,"short","implemented",[{"criterion":"c","evidence":["01ARZ3NDEKTSV4RRFFQ69G5FAV"]}],[]])"));
  ASSERT_TRUE(b);
  // Read from an array, written as an object with the keys in declared order.
  EXPECT_EQ(codec::to_text(*b),
            R"({"version":7,"source_sha":"short","minimum_level":"implemented",)"
            R"("acceptance":[{"criterion":"c","evidence":["01ARZ3NDEKTSV4RRFFQ69G5FAV"]}],"evidence":[]})");
  EXPECT_EQ(json::compact(codec::to_json(std::optional<CompletionBinding>{})), "null");
  // A Json tree does not keep the declared order: `acceptance` comes first here, `version` first
  // in the text above.
  EXPECT_EQ(json::compact(codec::to_json(*b)).substr(0, 14), R"({"acceptance":)");
}

TEST(CompletionInputForm, DefaultsAndStrictness) {
  auto in = codec::read<CompletionInput>(j(R"({"version":1,"source_sha":"s","acceptance":[]})"));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->minimum_level, EvidenceLevel::LocallyVerified);
  EXPECT_TRUE(in->required_evidence.empty());
  // Same input as above plus `n`, so the unknown field alone causes the failure.
  EXPECT_FALSE(codec::read<CompletionInput>(j(R"({"version":1,"source_sha":"s","acceptance":[],"n":1})")));
}

TEST(CompletionReportForm, LenientAndResultAlias) {
  // Holds one unlisted field at each level, `extra` in the report and `other` in its check,
  // because each layout sets its own skip policy.
  auto r = codec::read<CompletionReport>(
      j(R"({"version":1,"work_item":"W","source_sha":"s","command":"c","scope":[],"verified_at":5,"extra":0,)"
        R"("checks":[{"name":"n","passed":true,"result":"ok","other":1}]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->checks[0].details, "ok");
  EXPECT_TRUE(r->checks[0].criteria.empty());
  auto both = codec::read<CompletionCheck>(j(R"({"name":"n","passed":true,"details":"a","result":"b"})"));
  EXPECT_EQ(both.error().display(), "duplicate field `details`");
  // The alias offers a second name but does not make the field optional.
  EXPECT_EQ(codec::read<CompletionCheck>(j(R"({"name":"n","passed":true})")).error().display(),
            "missing field `details`");
}

}  // namespace
}  // namespace kiv::core::completion
