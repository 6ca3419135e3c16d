#include "core/compaction/validation.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/testing/json.hpp"

namespace kiv::core::compaction {
namespace {

constexpr int64_t kNow = 1'000'000;

CompactionObservation good() {
  CompactionObservation o;
  o.compaction_id = "c-1";
  o.sequence = 1;
  o.observed_at = kNow;
  o.model = "m";
  o.source = "host";
  return o;
}

std::string message_of(const CompactionObservation& o) {
  auto r = validate_observation(o, kNow);
  return r ? "" : r.error().display();
}

TEST(CompactionValidation, Table) {
  const std::string kText = "invalid input: compaction_id must be nonempty bounded text";
  const std::string kSeq = "invalid input: compaction requires a positive sequence and nonfuture observed_at";
  const std::string kMeasure =
      "invalid input: context measurements must be at most 1B tokens and window must be positive; omit "
      "unknown values";
  const std::string kUsage = "invalid input: invalid compaction usage or cost";
  struct Case {
    const char* name;
    void (*edit)(CompactionObservation&);
    std::string message;
  } cases[] = {
      {"good", [](CompactionObservation&) {}, ""},
      {"id 256", [](CompactionObservation& o) { o.compaction_id = std::string(256, 'a'); }, ""},
      {"id 257", [](CompactionObservation& o) { o.compaction_id = std::string(257, 'a'); }, kText},
      {"id blank", [](CompactionObservation& o) { o.compaction_id = "   "; }, kText},
      {"id tab", [](CompactionObservation& o) { o.compaction_id = "a\tb"; }, kText},
      {"id nel", [](CompactionObservation& o) { o.compaction_id = "a\u0085b"; }, kText},
      {"id nbsp", [](CompactionObservation& o) { o.compaction_id = "a\u00a0b"; }, ""},
      {"model", [](CompactionObservation& o) { o.model = std::string(129, 'm'); },
       "invalid input: model must be nonempty bounded text"},
      {"source", [](CompactionObservation& o) { o.source = ""; },
       "invalid input: source must be nonempty bounded text"},
      {"text before sequence",
       [](CompactionObservation& o) {
         o.compaction_id = "";
         o.sequence = 0;
       },
       kText},
      {"seq 0", [](CompactionObservation& o) { o.sequence = 0; }, kSeq},
      {"seq 2^63", [](CompactionObservation& o) { o.sequence = uint64_t{1} << 63; }, kSeq},
      {"seq 2^63-1", [](CompactionObservation& o) { o.sequence = (uint64_t{1} << 63) - 1; }, ""},
      {"at 0", [](CompactionObservation& o) { o.observed_at = 0; }, kSeq},
      {"at now+1", [](CompactionObservation& o) { o.observed_at = kNow + 1; }, kSeq},
      {"window 0", [](CompactionObservation& o) { o.context_window_tokens = 0; }, kMeasure},
      {"window 1B", [](CompactionObservation& o) { o.context_window_tokens = 1'000'000'000; }, ""},
      {"window 1B+1", [](CompactionObservation& o) { o.context_window_tokens = 1'000'000'001; }, kMeasure},
      {"before 1B+1", [](CompactionObservation& o) { o.before_tokens = 1'000'000'001; }, kMeasure},
      {"after 1B+1", [](CompactionObservation& o) { o.after_tokens = 1'000'000'001; }, kMeasure},
      {"after 1B", [](CompactionObservation& o) { o.after_tokens = 1'000'000'000; }, ""},
      {"duration", [](CompactionObservation& o) { o.duration_ms = std::numeric_limits<uint64_t>::max(); },
       ""},
      {"empty usage", [](CompactionObservation& o) { o.usage = CompactionUsage{}; }, ""},
      {"cost -0.0", [](CompactionObservation& o) { o.usage = CompactionUsage{.cost_usd = -0.0}; }, ""},
      {"cost -0.01", [](CompactionObservation& o) { o.usage = CompactionUsage{.cost_usd = -0.01}; }, kUsage},
      {"cost inf",
       [](CompactionObservation& o) {
         o.usage = CompactionUsage{.cost_usd = std::numeric_limits<double>::infinity()};
       },
       kUsage},
      {"cached > input",
       [](CompactionObservation& o) {
         o.usage = CompactionUsage{.input_tokens = 10, .cached_input_tokens = 11};
       },
       kUsage},
      {"cached without input",
       [](CompactionObservation& o) { o.usage = CompactionUsage{.cached_input_tokens = 11}; }, ""},
  };
  for (const auto& c : cases) {
    auto o = good();
    c.edit(o);
    EXPECT_EQ(message_of(o), c.message) << c.name;
  }
}

TEST(CompactionValidation, Threshold) {
  for (int p : {0, 101, 255}) EXPECT_FALSE(validate_threshold_percent({static_cast<uint8_t>(p)})) << p;
  for (int p : {1, 50, 100}) EXPECT_TRUE(validate_threshold_percent({static_cast<uint8_t>(p)})) << p;
  EXPECT_EQ(validate_threshold_percent({0}).error().display(),
            "invalid input: compaction threshold must be 1..100 percent");
}

TEST(CompactionValidation, SecretScreenComesFirst) {
  auto o = good();
  o.sequence = 0;
  o.source = "postgres://user:pa55@db.example/app";
  auto r = validate_observation(o, kNow);
  EXPECT_EQ(r.error().kind, ErrorKind::RuleViolation);
  EXPECT_NE(r.error().text.find("category=credential"), std::string::npos);
}

using core::testing::j;

TEST(CompactionForms, ReadAndWrite) {
  auto policy = [](std::string_view n) {
    return codec::read<compaction::CompactionPolicy>(
        j(std::string(R"({"post_compaction_threshold_percent":)") + std::string(n) + "}"));
  };
  EXPECT_EQ(policy("256").error().display(), "invalid value: integer `256`, expected u8");
  EXPECT_FALSE(validate_threshold_percent(*policy("0")));
  EXPECT_FALSE(validate_threshold_percent(*policy("101")));
  EXPECT_EQ(codec::read<compaction::CompactionPolicy>(j("[1,2]")).error().display(),
            "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(codec::read<compaction::CompactionPolicy>(j("[]")).error().display(),
            "invalid length 0, expected struct CompactionPolicy with 1 element");
  EXPECT_EQ(codec::read<compaction::CompactionPolicy>(j(R"({"x":1})")).error().display(),
            "unknown field `x`, expected `post_compaction_threshold_percent`");

  std::string base = R"({"compaction_id":"c","sequence":1,"observed_at":5,"trigger":"manual","model":"m",)"
                     R"("source":"s","measurement_scope":"history_only")";
  EXPECT_EQ(codec::read<compaction::CompactionObservation>(j(base + "}")).error().display(),
            "missing field `measurement_basis`");
  EXPECT_EQ(codec::read<compaction::CompactionObservation>(j(R"({"trigger":"manual"})")).error().display(),
            "missing field `compaction_id`");
  EXPECT_EQ(codec::read<compaction::CompactionTrigger>(j(R"("Manual")")).error().display(),
            "unknown variant `Manual`, expected `automatic` or `manual`");
  auto o = codec::read<compaction::CompactionObservation>(
      j(base + R"(,"measurement_basis":{"estimated":null},"usage":{"cost_usd":3}})"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->measurement_scope, ContextMeasurementScope::HistoryOnly);
  EXPECT_EQ(o->usage->cost_usd, 3.0);
  EXPECT_EQ(
      json::compact(codec::to_json(*o)),
      R"({"after_tokens":null,"before_tokens":null,"compaction_id":"c","context_window_tokens":null,)"
      R"("duration_ms":null,"measurement_basis":"estimated","measurement_scope":"history_only","model":"m",)"
      R"("observed_at":5,"sequence":1,"source":"s","trigger":"manual","usage":{"cached_input_tokens":null,)"
      R"("cost_usd":3.0,"input_tokens":null,"output_tokens":null}})");
  EXPECT_EQ(*codec::read<compaction::CompactionObservation>(codec::to_json(*o)), *o);
  EXPECT_TRUE(codec::read<compaction::CompactionUsage>(j("{}")));
  EXPECT_FALSE(codec::read<compaction::CompactionUsage>(j(R"({"cost":1})")));
  EXPECT_TRUE(codec::to_json(compaction::CompactionUsage{
      .cost_usd = std::numeric_limits<double>::quiet_NaN()})["cost_usd"]
                  .is_null());
}

}  // namespace
}  // namespace kiv::core::compaction
