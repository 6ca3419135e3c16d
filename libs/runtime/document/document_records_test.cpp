/*
 * Checks that receipts, plans and requests come through the codec unchanged, and that malformed
 * text is refused with the expected message. sample() builds one complete receipt for an edit; the
 * tests serialise it, erase fields or splice text in through with(), and run tables of Case rows
 * through expect_reads, whose template argument picks the record type. The tables test reading
 * alone, so some rows expect success for values that a later stage refuses, such as a request with
 * version 0. Two tables are also indexed by position after their loops, so the order of their rows
 * matters.
 */
#include "runtime/document/document_records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "core/ulid.hpp"

namespace kiv::runtime::document {
namespace {

using core::Json;

constexpr std::string_view kProject = "01HZX3V8K9Q2M4N6P7R8S9T0P1";
constexpr std::string_view kSource = "01HZX3V8K9Q2M4N6P7R8S9T0S1";

// Shaped as an edit that changes its file: `source` and `source_id` are both set, and the before
// and after fingerprints differ. Callers get a fresh copy, so a test may alter its own without
// touching the others.
Receipt sample() {
  Receipt receipt;
  receipt.plan.project_id = std::string(kProject);
  receipt.plan.root = "/work/p";
  receipt.plan.project_revision = 4;
  receipt.plan.request = {
      .version = 1,
      .request_key = "key",
      .change = {DocumentAction::Edit{.source_id = std::string(kSource),
                                      .source_fingerprint = "sha256:" + std::string(64, 'a'),
                                      .edit = {DocumentEdit::Fragment{"a", "b"}}}}};
  // 'm' is not a hex digit, so the round trip passes only while the reader leaves the digits of
  // this field unchecked.
  receipt.plan.manifest_fingerprint = "sha256:" + std::string(64, 'm');
  receipt.plan.path = "/work/p/adr/0001.md";
  receipt.plan.source = store::records::Source{.id = std::string(kSource),
                                               .project_id = std::string(kProject),
                                               .domain = "decisions",
                                               .role = "primary",
                                               .locator = "file:///work/p/adr/0001.md",
                                               .format = "markdown",
                                               .adapter = "markdown-directory-v1",
                                               .revision = 2,
                                               .fingerprint = "sha256:" + std::string(64, 'a'),
                                               .freshness = core::SourceFreshness::Fresh,
                                               .config = Json::object()};
  receipt.plan.spec = {
      .domain = "decisions", .role = "primary", .path = "adr", .adapter = "markdown-directory-v1"};
  receipt.plan.before_fingerprint = "sha256:" + std::string(64, 'a');
  receipt.plan.after_fingerprint = "sha256:" + std::string(64, 'b');
  // Computed once the plan's fields are all set, because it is taken over the plan; a plan field
  // changed after this point leaves the receipt with a fingerprint of the older plan.
  receipt.fingerprint = plan_fingerprint(receipt.plan);
  receipt.phase = "prepared";
  receipt.project_revision = 4;
  receipt.source_id = std::string(kSource);
  return receipt;
}

// `text` with its first `from` replaced by `to`.
std::string with(std::string text, std::string_view from, std::string_view to) {
  // EXPECT rather than ASSERT, because an ASSERT returns without a value and this function has to
  // return a string. When `from` is absent the test is marked failed and the text comes back
  // unchanged.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Just the first match is replaced. Callers use this with "{", where the first brace is that of
  // the outermost object, so the spliced keys land at the top level.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One row of a table: the text to read and how the reader should respond. The name appears in the
// failure trace, which is what tells rows run by the same loop apart.
struct Case {
  const char* name;
  std::string text;
  std::optional<std::string> message_start;  // none: reads
};

template <class T>
void expect_reads(const Case& c) {
  SCOPED_TRACE(c.name);
  // T has to be given explicitly, since it cannot be deduced from the Case argument.
  auto read = core::codec::read_text<T>(c.text);
  if (!c.message_start) {
    EXPECT_TRUE(read) << read.error().display();
    return;
  }
  // The ASSERT leaves this helper alone, so the loop around it goes on to the next row. It also
  // has to come before the next line, which reads the error that only a failed result holds.
  ASSERT_FALSE(read) << c.text;
  EXPECT_TRUE(read.error().text.starts_with(*c.message_start)) << read.error().text;
}

TEST(DocumentRecords, ReceiptsRoundTripInBothForms) {
  const Receipt receipt = sample();
  auto compact = core::codec::read_text<Receipt>(core::codec::to_text(receipt));
  ASSERT_TRUE(compact) << compact.error().display();
  EXPECT_EQ(*compact, receipt);
  auto pretty = core::codec::read_text<Receipt>(core::codec::to_pretty_text(receipt));
  ASSERT_TRUE(pretty) << pretty.error().display();
  EXPECT_EQ(*pretty, receipt);

  // A draft has no source and no earlier file, so the three optional fields are empty together;
  // the round trip must bring them back empty, not as empty strings.
  Receipt draft = sample();
  draft.plan.request.change = {DocumentAction::CreateDraft{.path = "adr/0002.md", .title = "T", .body = "B"}};
  draft.plan.source.reset();
  draft.plan.before_fingerprint.reset();
  draft.source_id.reset();
  auto read = core::codec::read_text<Receipt>(core::codec::to_pretty_text(draft));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, draft);
}

TEST(DocumentRecords, ReceiptAndPlanReaderMessages) {
  const std::string plan = core::codec::to_text(sample().plan);
  // Not the fingerprint of `plan`. The rows that read successfully with it show that the codec
  // does not compare a receipt's fingerprint with its plan.
  const std::string fp = "\"sha256:" + std::string(64, 'e') + "\"";
  // Left without its closing brace, so that each row can add the remaining fields and close the
  // object itself.
  const std::string head = "{\"plan\":" + plan + ",\"fingerprint\":" + fp;
  // An optional field may be null or left out in the object form, but the array form needs all
  // five places: dropping the trailing null gives length 4 and is refused. The phase is read as
  // plain text, so "finished" passes here.
  const Case cases[] = {
      {"null source id", head + ",\"phase\":\"prepared\",\"project_revision\":4,\"source_id\":null}",
       std::nullopt},
      {"no source id", head + ",\"phase\":\"prepared\",\"project_revision\":4}", std::nullopt},
      {"a phase only the loading refuses", head + ",\"phase\":\"finished\",\"project_revision\":4}",
       std::nullopt},
      {"array of five", "[" + plan + "," + fp + ",\"prepared\",4,null]", std::nullopt},
      {"array of four", "[" + plan + "," + fp + ",\"prepared\",4]",
       "invalid length 4, expected struct Receipt with 5 elements"},
      {"not a receipt", "\"x\"", "invalid type: string \"x\", expected struct Receipt"},
  };
  for (const Case& c : cases) expect_reads<Receipt>(c);

  Json object = Json::parse(plan);
  // With `source` gone the project id occurs once in the dumped text, so the replacements below
  // hit `project_id` itself. It also lets a row add `source` twice and have those be its only
  // occurrences.
  object.erase("source");
  object.erase("before_fingerprint");
  Json no_spec = object;
  no_spec.erase("spec");
  const std::string source_null = R"("source":null,)";
  // Keep the lower-case row at index 4, because it is read again after the loop. Two null values
  // still count as a duplicate, and `kProject.substr(1)` shortens a 26-character id to 25.
  const Case plans[] = {
      {"no source or before fingerprint", object.dump(), std::nullopt},
      {"no spec", no_spec.dump(), "missing field `spec`"},
      {"source null twice", with(object.dump(), "{", "{" + source_null + source_null),
       "duplicate field `source`"},
      {"a batch plan's key", with(object.dump(), "{", R"({"files":[],)"),
       "unknown field `files`, expected one of `version`, `project_id`, `root`, `project_revision`, "
       "`request`, "
       "`manifest_fingerprint`, `path`, `source`, `spec`, `before_fingerprint`, `after_fingerprint`"},
      {"lower-case project id", with(object.dump(), kProject, "01hzx3v8k9q2m4n6p7r8s9t0p1"), std::nullopt},
      {"project id of 25", with(object.dump(), kProject, kProject.substr(1)), "invalid length"},
  };
  for (const Case& c : plans) expect_reads<Plan>(c);
  // The id is accepted as typed; the next check shows that canonical() maps it to the upper-case
  // form.
  auto lower = core::codec::read_text<Plan>(plans[4].text);
  ASSERT_TRUE(lower);
  EXPECT_EQ(core::ulid::canonical(lower->project_id), kProject);
}

TEST(DocumentRecords, RequestActionAndEditReaderMessages) {
  // Ends right after `"edit":`, an open object that the `edit` lambda below completes with the
  // edit's value and a brace.
  const std::string edit_action = std::string(R"({"operation":"edit","source_id":")") + std::string(kSource) +
                                  R"(","source_fingerprint":"x","edit":)";
  auto request = [](const std::string& change) {
    return R"({"version":1,"request_key":"k","change":)" + change + "}";
  };
  auto edit = [&](const std::string& e) { return request(edit_action + e + "}"); };
  const std::string draft = R"({"operation":"create_draft","path":"adr/2.md","title":"T","body":"B"})";
  // Rows 3 and 13 are read again below, so insert new rows after them. Array lengths in the
  // messages leave out the tag: ["fragment","a"] is reported as length 1. 4294967296 is 2^32, one
  // more than a u32 holds. An integer may stand for `kind` but not for `operation`, and -1 is
  // refused as a wrong type, not as an index out of range.
  const Case cases[] = {
      {"edit action", edit(R"({"kind":"replace","text":"b"})"), std::nullopt},
      {"tags last",
       request(std::string(R"({"source_id":")") + std::string(kSource) +
               R"(","source_fingerprint":"x","edit":{"text":"b","kind":"replace"},"operation":"edit"})"),
       std::nullopt},
      {"draft", request(draft), std::nullopt},
      {"array form", R"([1,"k",["create_draft","adr/2.md","T","B"]])", std::nullopt},
      {"version 0", with(request(draft), R"("version":1)", R"("version":0)"), std::nullopt},
      {"version beyond u32", with(request(draft), R"("version":1)", R"("version":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"operation beside change", with(request(draft), "{", R"({"operation":"edit",)"),
       "unknown field `operation`, expected one of `version`, `request_key`, `change`"},
      {"change as a string", request(R"("edit")"),
       "invalid type: string \"edit\", expected internally tagged enum DocumentAction"},
      {"operation by position", request(R"({"operation":0})"),
       "invalid type: integer `0`, expected variant identifier"},
      {"unknown operation", request(R"({"operation":"delete"})"),
       "unknown variant `delete`, expected `edit` or `create_draft`"},
      {"fragment without after", edit(R"({"kind":"fragment","before":"a"})"), "missing field `after`"},
      {"replace with before", edit(R"({"kind":"replace","text":"x","before":"y"})"),
       "unknown field `before`, expected `text`"},
      {"fragment with text", edit(R"({"kind":"fragment","before":"a","after":"b","text":"c"})"),
       "unknown field `text`, expected `before` or `after`"},
      {"kind by position", edit(R"({"kind":1,"before":"a","after":"b"})"), std::nullopt},
      {"kind out of range", edit(R"({"kind":2,"text":"a"})"),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"negative kind", edit(R"({"kind":-1,"text":"a"})"),
       "invalid type: integer `-1`, expected variant identifier"},
      {"capitalised kind", edit(R"({"kind":"Replace","text":"a"})"),
       "unknown variant `Replace`, expected `replace` or `fragment`"},
      {"edit array", edit(R"(["replace","b"])"), std::nullopt},
      {"short fragment array", edit(R"(["fragment","a"])"),
       "invalid length 1, expected struct variant DocumentEdit::Fragment with 2 elements"},
      {"long replace array", edit(R"(["replace","a","b"])"),
       "invalid length 2, expected 1 element in sequence"},
      {"draft with source id", with(request(draft), R"("body":"B")", R"("body":"B","source_id":"x")"),
       "unknown field `source_id`, expected one of `path`, `title`, `body`"},
      {"numeric path", with(request(draft), R"("adr/2.md")", "5"),
       "invalid type: integer `5`, expected path string"},
      {"null title", with(request(draft), R"("T")", "null"), "invalid type: null, expected a string"},
      {"source id with U",
       with(edit(R"({"kind":"replace","text":"b"})"), kSource, "01HZX3V8K9Q2M4N6P7R8S9T0SU"),
       "invalid character"},
      {"source id of 27", with(edit(R"({"kind":"replace","text":"b"})"), kSource, std::string(kSource) + "1"),
       "invalid length"},
  };
  for (const Case& c : cases) expect_reads<DocumentRequest>(c);

  // Reading without an error does not show which alternative was chosen, so this checks that kind
  // 1 gives Fragment with both texts in place.
  auto by_position = core::codec::read_text<DocumentRequest>(cases[13].text);
  ASSERT_TRUE(by_position);
  const auto& action = std::get<DocumentAction::Edit>(by_position->change.value);
  EXPECT_EQ(action.edit, (DocumentEdit{DocumentEdit::Fragment{"a", "b"}}));
  // Does the same for the array form, where a value's position alone decides whether it becomes
  // path, title or body.
  auto array = core::codec::read_text<DocumentRequest>(cases[3].text);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->change, (DocumentAction{DocumentAction::CreateDraft{"adr/2.md", "T", "B"}}));
}

}  // namespace
}  // namespace kiv::runtime::document
