/*
 * Exercises the JSON forms of the batch records and the rules for request keys. One sample receipt
 * covers a document edit, an adoption and a ledger change, and is carried through the pretty text
 * and back. The refusal tests feed malformed changes and look for the reader's exact wording, so
 * they pin message texts as well as the fact of refusal. The remaining tests cover positional tags
 * and the shape and limits of the request identity.
 */
#include "runtime/batch/batch_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"

namespace kiv::runtime::batch {
namespace records_test {

using core::Json;

// The two identifiers differ only in their last two characters, so a mix-up of project and source
// would show up in the comparison of the records.
constexpr const char* kProject = "01HZX3V8K9Q2M4N6P7R8S9T0P1";
constexpr const char* kSource = "01HZX3V8K9Q2M4N6P7R8S9T0S1";

// Builds a receipt with its nested records filled in. The fingerprint must be computed after the
// last change to the plan, since it covers the plan's whole compact text.
Receipt sample() {
  Receipt receipt;
  Plan& plan = receipt.plan;
  plan.project_id = kProject;
  plan.root = "/work/p";
  plan.project_revision = 4;
  plan.manifest_fingerprint = "sha256:" + std::string(64, 'm');
  plan.request = {
      .version = 1,
      .request_key = "key",
      .actor = {.host = "kiv-cli", .subject = "me", .origin = core::HostEditOrigin::Human},
      .reason = "Tidy",
      .change = {BatchChange::Related{
          {RelatedChange{RelatedChange::Document{
               kSource, "sha256:" + std::string(64, 'a'), {document::DocumentEdit::Replace{"new\n"}}}},
           RelatedChange{RelatedChange::Adopt{{kSource, "ADR-2", "sha256:b"}, std::nullopt}},
           RelatedChange{RelatedChange::Ledger{
               kSource,
               "sha256:c",
               {{source::ledger_batch::ImportOperation{
                    .external_key = "W-9",
                    .title = "Nine",
                    .fields = Json{{"status", "ready"}},
                    .duplicate = source::ledger_batch::DuplicatePolicy::SkipExact}},
                {source::ledger_batch::ArchiveOperation{.target = "W-1", .archived = true}}}}}}}}};
  store::records::Source source{.id = kSource,
                                .project_id = kProject,
                                .domain = "ledger",
                                .role = "primary",
                                .locator = "file:///work/p/work.yaml",
                                .format = "yaml",
                                .adapter = "yaml-ledger-v1",
                                .revision = 2,
                                .fingerprint = "sha256:" + std::string(64, 'a'),
                                .freshness = core::SourceFreshness::Fresh,
                                .config = Json::object()};
  plan.files = {
      {.path = "/work/p/work.yaml",
       .source = source,
       .spec = {.domain = "ledger", .role = "primary", .path = "work.yaml", .adapter = "yaml-ledger-v1"},
       .before_fingerprint = "sha256:" + std::string(64, 'a'),
       .after_fingerprint = "sha256:" + std::string(64, 'b')}};
  plan.observations = {source};
  plan.archive_targets = {"01HZX3V8K9Q2M4N6P7R8S9T0W1"};
  // Outcomes are free JSON, so an object, a null and a bare number must all survive the round
  // trip.
  plan.outcomes = {Json{{"operation", "document_edit"}, {"source_id", kSource}}, nullptr, 3};
  receipt.fingerprint = plan_fingerprint(plan);
  receipt.phase = "applied";
  receipt.project_revision = 5;
  // The repeated index is deliberate input: the reader must return the list as written, without
  // removing duplicates.
  receipt.applied_files = {0, 0};
  return receipt;
}

TEST(BatchRecords, ReceiptRoundTripsAndKeepsAdoptionsWithoutSupersessionAsNull) {
  const Receipt receipt = sample();
  auto pretty = core::codec::read_text<Receipt>(core::codec::to_pretty_text(receipt));
  ASSERT_TRUE(pretty) << pretty.error().display();
  EXPECT_EQ(*pretty, receipt);
  const Json change = core::codec::to_json(receipt.plan.request.change);
  // An absent `supersedes` is written as an explicit null, not left out. The check for the key
  // comes first because indexing a constant JSON object by a missing key is not allowed.
  ASSERT_TRUE(change["changes"][1].contains("supersedes"));
  EXPECT_TRUE(change["changes"][1]["supersedes"].is_null());
  // The value form prints keys in order; the compact text in declaration order.
  EXPECT_TRUE(core::codec::to_text(receipt.plan).starts_with("{\"version\":1,\"project_id\""));
}

TEST(BatchRecords, ReadersRefuseWithTheirOwnTexts) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view message;
  };
  const std::string ledger = std::string("\"") + kSource + "\"";
  // Several cases hold more than one fault, so they also pin which is reported first:
  // `"changes":5` beside the unknown kind `merge` must yield the message about the kind. The array
  // case has four values after its tag where the ledger takes three, hence "invalid length 4".
  const Case cases[] = {
      {"ledger without its fields", R"({"kind":"ledger"} )", "missing field `source_id`"},
      {"unknown kind, judged before fields", R"({"changes":5,"kind":"merge"})",
       "unknown variant `merge`, expected `ledger` or `related`"},
      {"array form one too long", "[\"ledger\"," + ledger + ",\"fp\",[],5]",
       "invalid length 4, expected 3 elements in sequence"},
      {"import without duplicate",
       R"({"kind":"related","changes":[{"operation":"ledger","source_id":")" + std::string(kSource) +
           R"(","source_fingerprint":"x","operations":[{"operation":"import","external_key":"k","title":"t"}]}]})",
       "missing field `duplicate`"},
      {"unknown related operation", R"({"kind":"related","changes":[{"operation":"Adopt"}]})",
       "unknown variant `Adopt`, expected one of `document`, `adopt`, `ledger`"},
      {"null element", R"({"kind":"related","changes":[null]})",
       "invalid type: null, expected internally tagged enum RelatedChange"},
      {"fields not a map",
       R"({"kind":"ledger","source_id":")" + std::string(kSource) +
           R"(","source_fingerprint":"x","operations":[{"operation":"fields","target":"a","fields":null}]})",
       "invalid type: null, expected a map"},
      {"extra key", R"({"kind":"ledger","note":1})",
       "unknown field `note`, expected one of `source_id`, `source_fingerprint`, `operations`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = core::codec::read_text<BatchChange>(c.text);
    ASSERT_FALSE(read);
    // A substring match leaves room for whatever position or context the reader puts around the
    // message.
    EXPECT_NE(read.error().text.find(c.message), std::string::npos) << read.error().text;
  }
  // A bare string names a valid kind but carries no fields, so it must be refused as the wrong
  // shape and not read as an empty ledger.
  auto string_change = core::codec::read_text<BatchChange>("\"ledger\"");
  ASSERT_FALSE(string_change);
  EXPECT_NE(string_change.error().text.find("expected internally tagged enum BatchChange"),
            std::string::npos);

  Json receipt = core::codec::to_json(sample());
  // The value is replaced in the JSON form because the C++ field is unsigned and could not hold
  // -1.
  receipt["applied_files"] = Json::array({-1});
  auto negative = core::codec::read_text<Receipt>(receipt.dump());
  ASSERT_FALSE(negative);
  EXPECT_NE(negative.error().text.find("invalid value: integer `-1`, expected usize"), std::string::npos)
      << negative.error().text;
}

// Operation 2 selects `RelatedChange::Ledger`, counting from zero over document, adopt and ledger.
// The inner operation 1 selects the import. `std::get` throws if a position maps to another
// alternative.
TEST(BatchRecords, NumericTagsSelectVariantsByPosition) {
  auto read = core::codec::read_text<BatchChange>(
      R"({"kind":"related","changes":[{"operation":2,"source_id":")" + std::string(kSource) +
      R"(","source_fingerprint":"x","operations":[{"operation":1,"external_key":"k","title":"t","duplicate":"fail"}]}]})");
  ASSERT_TRUE(read) << read.error().display();
  const auto& related = std::get<BatchChange::Related>(read->value);
  const auto& ledger = std::get<RelatedChange::Ledger>(related.changes.at(0).value);
  const auto& import = std::get<source::ledger_batch::ImportOperation>(ledger.operations.at(0).value);
  EXPECT_EQ(import.fields, Json::object()) << "an absent field map is empty";
}

// The same key under two project ids must give two identities, or batches of separate projects
// could be taken for each other.
TEST(BatchRecords, RequestIdentityIsBoundedAndProjectScoped) {
  auto a = request_identity_hash(kProject, "key");
  auto b = request_identity_hash("01HZX3V8K9Q2M4N6P7R8S9T0P2", "key");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("batch-"));
  EXPECT_EQ(a->size(), 6u + 64u);
  EXPECT_NE(*a, *b);
  // 512 bytes is the last accepted length; 513 is refused below.
  EXPECT_TRUE(request_identity_hash(kProject, std::string(512, 'k')));
  // Bytes above 0x7F are not refused as such: the two bytes here are one printable letter in
  // UTF-8.
  EXPECT_TRUE(request_identity_hash(kProject, "caf\xC3\xA9"));
  // One case for each refusal: too long, blank, an ASCII control character, and U+0085, a control
  // character that takes two bytes in UTF-8 and would slip past a check of single ASCII bytes.
  for (const std::string& bad :
       {std::string(513, 'k'), std::string("   "), std::string("a\tb"), std::string("a\xC2\x85")}) {
    auto refused = request_identity_hash(kProject, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "batch requires a bounded stable request key");
  }
}

}  // namespace records_test
}  // namespace kiv::runtime::batch
