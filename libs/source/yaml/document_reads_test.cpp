#include "source/yaml/document_reads.hpp"

#include <gtest/gtest.h>

#include <string>

#include "source/testing/ledger_fixtures.hpp"
#include "source/yaml/record_edits.hpp"
#include "source/yaml_ledger/yaml_ledger.hpp"

namespace kiv::source::yaml {
namespace {

constexpr std::string_view kLedger = "work_items:\n  W-1: {title: One, status: ready}\n";
constexpr std::string_view kEdited = "work_items:\n  W-1: {title: Two, status: ready}\n";

TEST(DocumentReads, TheSameBytesGetWhatTheFirstReadMadeAndOtherBytesAreReadAfresh) {
  DocumentReads reads;
  const DocumentReads::Value& first = reads.value(kLedger);
  ASSERT_TRUE(first);
  // Another buffer holding the same bytes is the same text.
  const std::string copy(kLedger);
  EXPECT_EQ(&reads.value(copy), &first);
  EXPECT_EQ(reads.held_value(copy), &*first);
  EXPECT_EQ(reads.texts(), 1u);

  const DocumentReads::Value& edited = reads.value(kEdited);
  ASSERT_TRUE(edited);
  EXPECT_NE(&edited, &first);
  EXPECT_EQ(reads.texts(), 2u);
  EXPECT_EQ((*edited)["work_items"]["W-1"]["title"], "Two");
  EXPECT_EQ((*first)["work_items"]["W-1"]["title"], "One");
  EXPECT_EQ(reads.held_value("work_items: []\n"), nullptr);

  // A text that is not YAML keeps its failure, read once too.
  const DocumentReads::Value& broken = reads.value("work_items: [\n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(&reads.value("work_items: [\n"), &broken);
  EXPECT_EQ(reads.held_value("work_items: [\n"), nullptr);
}

TEST(DocumentReads, TheIndexOfHeldBytesIsMadeOnceAndItsOffsetsAreThoseOfTheCallersText) {
  DocumentReads reads;
  const std::string text(kLedger);
  const core::Result<YamlDocument>& index = reads.index(text);
  ASSERT_TRUE(index) << index.error().display();
  EXPECT_EQ(&reads.index(std::string(kLedger)), &index);
  // The value read of the same bytes shares the one held text.
  ASSERT_TRUE(reads.value(text));
  EXPECT_EQ(reads.texts(), 1u);
  // Texts added later leave the earlier index where it was.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(reads.value("work_items: {W-" + std::to_string(i) + ": {}}\n"));
  auto edited = apply_yaml_edits(*index, text, "/work_items/W-1", {{"title", core::Json("Two")}});
  ASSERT_TRUE(edited) << edited.error().display();
  EXPECT_EQ(*edited, kEdited);
  EXPECT_EQ(*edited, *apply_yaml_edits(text, "/work_items/W-1", {{"title", core::Json("Two")}}));

  const core::Result<YamlDocument>& refused = reads.index("a: &x 1\nb: *x\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::MutationUnsupported);
}

TEST(DocumentReads, ATextIsScreenedUntilItPassesAndAValueOnceFoundFree) {
  DocumentReads reads;
  EXPECT_TRUE(reads.reject_secret_text(kLedger));
  EXPECT_TRUE(reads.reject_secret_text(std::string(kLedger)));
  // A refused text is never taken for clean: it is screened, and refused, every time.
  const std::string secret = "work_items:\n  W-1: {title: \"AKIAIOSFODNN7EXAMPLE\"}\n";
  EXPECT_FALSE(reads.reject_secret_text(secret));
  EXPECT_FALSE(reads.reject_secret_text(secret));

  // The ledger reader records a value it found free of secrets, for these bytes alone.
  projection::ProjectionContext context = testing::context();
  context.reads = &reads;
  const manifest::SourceSpec spec = testing::spec("ledger", "yaml-ledger-v1");
  EXPECT_FALSE(reads.value_screened(kLedger));
  auto parsed = yaml_ledger::parse_yaml_ledger(testing::file_snapshot(kLedger), context, spec);
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_TRUE(reads.value_screened(kLedger));
  EXPECT_FALSE(reads.value_screened(kEdited));
  auto again = yaml_ledger::parse_yaml_ledger(testing::file_snapshot(kLedger), context, spec);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->work_items.size(), 1u);
  EXPECT_EQ(reads.texts(), 2u);  // the ledger and the refused text

  auto refused = yaml_ledger::parse_yaml_ledger(testing::file_snapshot(secret), context, spec);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(reads.value_screened(secret));
}

}  // namespace
}  // namespace kiv::source::yaml
