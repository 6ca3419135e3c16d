/*
 * Runs batches against a small YAML ledger held in a string and checks the resulting text, the
 * outcomes and the refusals. Operations are written as JSON and read through the record codec, so
 * the tagged form is exercised along with the batch logic. The Ledger fixture supplies a fresh
 * source and a loader that hands out its string; nothing a batch does changes that string, so one
 * fixture can serve many runs.
 */
#include "source/ledger_batch/ledger_batch.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "source/testing/ledger_fixtures.hpp"
#include "source/testing/scratch_dir.hpp"

namespace kiv::source::ledger_batch {
namespace {

using core::Json;

// Record a is ready and record d is a draft with a priority; the import cases depend on this
// difference.
struct Ledger {
  testing::ScratchDir dir;
  manifest::SourceSpec spec = testing::spec("ledger", "yaml-ledger-v1");
  std::string text =
      "work_items:\n  - id: a\n    title: A\n    status: ready\n  - id: d\n    title: D\n    status: draft\n"
      "    priority: high\n";

  core::Result<PreparedLedgerBatch> run(const std::vector<Json>& operations) const {
    std::vector<LedgerBatchOperation> ops;
    for (const auto& json : operations) {
      auto op = core::codec::read<LedgerBatchOperation>(json);
      // The message is evaluated only on failure, so error() is not called on a good result. An
      // operation that cannot be read marks the test failed and is left out of the batch.
      EXPECT_TRUE(op) << json.dump() << " " << op.error().text;
      if (op) ops.push_back(*op);
    }
    // Fresh and with the fingerprint of `text`, so the first operation meets the conditions for
    // reading its record alone; after a change the whole text is parsed.
    editing::RegisteredSource source{.row = testing::context().source,
                                     .domain = spec.domain,
                                     .adapter = spec.adapter,
                                     .freshness = core::SourceFreshness::Fresh,
                                     .fingerprint = core::hash::sha256_fingerprint(text)};
    // The path is only reported in the result; the text comes from memory and no ledger.yaml is
    // written.
    auto load = [this]() -> core::Result<editing::LoadedSource> {
      return editing::LoadedSource{spec, (dir.path() / "ledger.yaml").string(), testing::file_snapshot(text)};
    };
    return prepare_ledger_batch(dir.path().string(), source, ops, {}, load);
  }
};

// A batch that unexpectedly succeeds yields "ok", which shows up as a mismatch with the expected
// error.
std::string error_of(const core::Result<PreparedLedgerBatch>& r) {
  return r ? "ok" : r.error().text;
}

TEST(LedgerBatch, OperationsSeeEarlierText) {
  Ledger ledger;
  auto batch = ledger.run({
      Json::parse(R"({"operation":"fields","target":"a","fields":{"summary":"S","title":"A"}})"),
      Json::parse(
          R"({"operation":"import","external_key":"n","title":"N","fields":{"tags":["t"]},"duplicate":"fail"})"),
      Json::parse(
          R"({"operation":"import","external_key":"d","title":"D","fields":{"priority":"high"},"duplicate":"skip_exact"})"),
  });
  ASSERT_TRUE(batch) << batch.error().display();
  // The first 53 bytes are the "work_items:" line and the three lines of record a (12 + 10 + 13 +
  // 18). The summary thus lands at the end of a, before d; its title is unchanged, and the import
  // is appended last.
  EXPECT_EQ(batch->after.bytes, ledger.text.substr(0, 53) + "    \"summary\": \"S\"\n" +
                                    ledger.text.substr(53) +
                                    "  - \"id\": \"n\"\n    \"title\": \"N\"\n    \"status\": \"draft\"\n"
                                    "    \"tags\": [\"t\"]\n");
  EXPECT_EQ(batch->outcomes,
            (std::vector<BatchOutcome>{{"a", "changed"}, {"n", "changed"}, {"d", "skipped_exact"}}));
  // Records a, d and n: the skipped import adds no second d.
  ASSERT_EQ(batch->parsed.work_items.size(), 3u);
}

TEST(LedgerBatch, Refusals) {
  Ledger ledger;
  auto op = [](std::string_view json) { return Json::parse(json); };
  std::vector<Json> none;
  // One over the limit. The keys repeat as well, but the count is checked first.
  std::vector<Json> many(101, op(R"({"operation":"archive","target":"a","archived":true})"));
  struct Case {
    std::vector<Json> operations;
    std::string_view error;
  };
  // Two rows try skip_exact and fail for different reasons: a is not a draft, while d is one but
  // has another priority. For the unknown key "zz" the error text is the key itself.
  const Case cases[] = {
      {none, "batch requires 1..100 operations"},
      {many, "batch requires 1..100 operations"},
      {{op(R"({"operation":"fields","target":"a","fields":{"status":"done"}})")},
       "batch fields cannot write identity, lifecycle or verification fields"},
      {{op(R"({"operation":"fields","target":"zz","fields":{}})")}, "zz"},
      {{op(R"({"operation":"archive","target":" ","archived":true})")},
       "batch requires unique nonempty stable keys; combine fields for the same target"},
      {{op(R"({"operation":"fields","target":"a","fields":{}})"),
        op(R"({"operation":"archive","target":"a","archived":true})")},
       "batch requires unique nonempty stable keys; combine fields for the same target"},
      {{op(R"({"operation":"import","external_key":"a","title":"A","duplicate":"fail"})")},
       "import key a already exists"},
      {{op(R"({"operation":"import","external_key":"a","title":"A","duplicate":"skip_exact"})")},
       "import key a already exists"},
      {{op(R"({"operation":"import","external_key":"d","title":"D","fields":{"priority":"low"},"duplicate":"skip_exact"})")},
       "skip_exact import fields differ from existing draft"},
      {{op(R"({"operation":"import","external_key":"x","title":"X","fields":{"title":"Y"},"duplicate":"fail"})")},
       "import requires a nonempty title declared once"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(ledger.run(c.operations)), c.error) << c.error;

  // The longest key accepted; the error is the key itself, which shows that the lookup was
  // reached. One more byte fails the key check instead.
  std::string key512(512, 'k');
  auto long_key = ledger.run({Json{{"operation", "fields"}, {"target", key512}, {"fields", Json::object()}}});
  EXPECT_EQ(error_of(long_key), key512);  // accepted as a key, then not found
  auto too_long =
      ledger.run({Json{{"operation", "fields"}, {"target", key512 + "k"}, {"fields", Json::object()}}});
  EXPECT_EQ(error_of(too_long),
            "batch requires unique nonempty stable keys; combine fields for the same target");
}

TEST(LedgerBatch, OutcomesAndArchiveChanges) {
  Ledger ledger;
  // The first two operations would succeed alone, but the missing record n fails the whole batch.
  auto batch = ledger.run({
      Json::parse(R"({"operation":"fields","target":"a","fields":{"title":"A"}})"),
      Json::parse(
          R"({"operation":"import","external_key":"d","title":"D","fields":{"priority":"high"},"duplicate":"skip_exact"})"),
      Json::parse(R"({"operation":"archive","target":"n","archived":true})"),
  });
  EXPECT_EQ(error_of(batch), "n");
  batch = ledger.run({
      Json::parse(R"({"operation":"fields","target":"a","fields":{"title":"A"}})"),
      Json::parse(
          R"({"operation":"import","external_key":"d","title":"D","fields":{"priority":"high"},"duplicate":"skip_exact"})"),
  });
  ASSERT_TRUE(batch) << batch.error().display();
  // Byte for byte the same text. Both operations leave it alone, yet the outcomes tell setting an
  // equal value from skipping an import.
  EXPECT_EQ(batch->after.bytes, ledger.text);
  EXPECT_EQ(batch->outcomes, (std::vector<BatchOutcome>{{"a", "no_change"}, {"d", "skipped_exact"}}));
  EXPECT_TRUE(batch->archive_changes.empty());

  // Neither record has an archived field, which counts as not archived: a changes, while d already
  // has the wanted value.
  batch = ledger.run({Json::parse(R"({"operation":"archive","target":"a","archived":true})"),
                      Json::parse(R"({"operation":"archive","target":"d","archived":false})")});
  ASSERT_TRUE(batch) << batch.error().display();
  EXPECT_EQ(batch->outcomes, (std::vector<BatchOutcome>{{"a", "changed"}, {"d", "no_change"}}));
  // Only a is listed, since d keeps its flag.
  EXPECT_EQ(batch->archive_changes.size(), 1u);
  // The flag is added after the last line of record a, and the existing lines keep their form.
  EXPECT_NE(batch->after.bytes.find("    status: ready\n    \"archived\": true\n"), std::string::npos);
}

}  // namespace
}  // namespace kiv::source::ledger_batch
