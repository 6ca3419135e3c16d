// Reading records straight from JSON text (codec::read_text): one pass, the first fault in text order,
// its place as " at line L column C".
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record_layout.hpp"
#include "core/json/reader.hpp"
#include "core/ledger.hpp"
#include "core/testing/json.hpp"

namespace kiv::core::codec {

// A strict record with a field of every kind the text reader has a step for, and a lenient one.
struct TextProbe {
  std::string id;  // ULID
  uint32_t count = 0;
  int32_t delta = 0;
  std::optional<std::string> note;
  WorkStatus status = WorkStatus::Unknown;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  Json extra;
  bool operator==(const TextProbe&) const = default;
};
struct LenientProbe {
  std::string name;
  std::optional<int64_t> at;
  bool operator==(const LenientProbe&) const = default;
};

KIV_RECORD(TextProbe);
KIV_RECORD_LAYOUT(TextProbe, .fields = {field<&R::id, AsUlid>(), field<&R::count>(), field<&R::delta>(),
                                        field<&R::note>(), field<&R::status>(), field<&R::tags>(),
                                        field<&R::labels>(), field<&R::extra>().defaulted()});
KIV_RECORD(LenientProbe);
KIV_RECORD_LAYOUT(LenientProbe, .unknown = Unknown::Skip, .fields = {field<&R::name>(), field<&R::at>()});

namespace {

using core::testing::j;

constexpr std::string_view kProbeId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

// A probe's text with one member's value replaced (or, with an empty value, left out).
std::string probe(std::string_view member = {}, std::string_view value = {}) {
  std::vector<std::pair<std::string_view, std::string>> members = {
      {"id", "\"" + std::string(kProbeId) + "\""},
      {"count", "1"},
      {"delta", "-2"},
      {"note", "null"},
      {"status", "\"ready\""},
      {"tags", "[\"a\"]"},
      {"labels", "{\"k\":\"v\"}"}};
  std::string text = "{";
  bool replaced = false;
  for (auto& [key, text_value] : members) {
    std::string shown = text_value;
    if (key == member) {
      replaced = true;
      if (value.empty()) continue;
      shown = value;
    }
    if (text.size() > 1) text += ",";
    text += "\"" + std::string(key) + "\":" + shown;
  }
  if (!replaced && !member.empty()) text += ",\"" + std::string(member) + "\":" + std::string(value);
  return text + "}";
}

template <class R>
std::string read_text_error(std::string_view text) {
  auto r = codec::read_text<R>(text);
  if (r) return "(read)";
  EXPECT_EQ(r.error().kind, ErrorKind::Json) << text;
  return r.error().display();
}

constexpr std::string_view kProbeKeys =
    "one of `id`, `count`, `delta`, `note`, `status`, `tags`, `labels`, `extra`";

TEST(TextReading, FaultsAndTheirPlaces) {
  // Pretty text as the writers give it, with a key no field has on line 3.
  const std::string pretty =
      "{\n  \"id\": \"01ARZ3NDEKTSV4RRFFQ69G5FAV\",\n  \"root\": 1,\n  \"count\": 1\n}";
  const std::string unknown_root =
      "unknown field `root`, expected " + std::string(kProbeKeys) + " at line 3 column 8";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF" + probe(), "expected value at line 1 column 1"},
      {pretty, unknown_root},
      // The first fault in text order wins over a later syntax fault.
      {pretty.substr(0, pretty.size() - 2) + ",,}", unknown_root},
      {pretty.substr(0, pretty.size() - 2), unknown_root},
      {probe() + "\n  x", "trailing characters at line 2 column 3"},
      {probe() + "{}", "trailing characters at line 1 column 118"},
      {probe("count", "4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 53"},
      {probe("count", "-1"), "invalid value: integer `-1`, expected u32 at line 1 column 45"},
      {probe("count", "1.0"), "invalid type: floating point `1.0`, expected u32 at line 1 column 46"},
      {probe("count", "18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 63"},
      {probe("count", "01"), "invalid number at line 1 column 45"},
      {probe("count", "[1]"), "invalid type: sequence, expected u32 at line 1 column 44"},
      {probe("delta", "2147483648"), "invalid value: integer `2147483648`, expected i32 at line 1 column 63"},
      {probe("note", "5"), "invalid type: integer `5`, expected a string at line 1 column 64"},
      {probe("note", "nul"), "expected ident at line 1 column 67"},
      {probe("tags", "null"), "invalid type: null, expected a sequence at line 1 column 96"},
      {probe("tags", "[\"a\",]"), "trailing comma at line 1 column 98"},
      {probe("labels", "{\"k\":1}"), "invalid type: integer `1`, expected a string at line 1 column 113"},
      {probe("id", "\"01ARZ3NDEKTSV4RRFFQ69G5FA\""), "invalid length at line 1 column 33"},
      {probe("id", "\"01ARZ3NDEKTSV4RRFFQ69G5FAU\""), "invalid character at line 1 column 34"},
      {probe("id", "\"81ARZ3NDEKTSV4RRFFQ69G5FAV\""), "invalid character at line 1 column 34"},
      {probe("id", "\"01ARZ3NDEKTSV4RRFFQ69G5F\\u0041V\""), "(read)"},
      {probe("count", ""), "missing field `count` at line 1 column 107"},
      // A key given twice, even after a null, before its value is looked at.
      {probe("note", "null,\"note\":}"), "duplicate field `note` at line 1 column 74"},
      {probe("Count", "1"),
       "unknown field `Count`, expected " + std::string(kProbeKeys) + " at line 1 column 124"},
      {"[]", "invalid length 0, expected struct TextProbe with 8 elements at line 1 column 2"},
      {"null", "invalid type: null, expected struct TextProbe at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct TextProbe at line 1 column 3"},
      {"{\"id\" 1}", "expected `:` at line 1 column 7"},
      {"{\"id\":\"a\" \"count\"}", "invalid length at line 1 column 9"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"id\":\"a\\x\"}", "invalid escape at line 1 column 10"},
      {"{\"id\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"id\":\"a", "EOF while parsing a string at line 1 column 8"},
      // The lenient record passes over what it does not know, after checking it is well formed.
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\": [1 2], \"name\": \"n\"}", "expected `,` or `]` at line 1 column 10"},
      {"{\"a\": {\"b\" 1}, \"name\": \"n\"}", "expected `:` at line 1 column 12"},
      {"{\"a\": {\"b\": tru}, \"name\": \"n\"}", "expected ident at line 1 column 16"},
      {"{\"a\": [", "EOF while parsing a list at line 1 column 7"},
  };
  for (const auto& c : cases) {
    const bool lenient = c.text.starts_with("{\"a\"");
    const std::string message =
        lenient ? read_text_error<LenientProbe>(c.text) : read_text_error<TextProbe>(c.text);
    EXPECT_EQ(message, c.message) << c.text;
  }
}

TEST(TextReading, FormsValuesAndRepeatedKeys) {
  struct Case {
    std::string text;
    std::string written;  // the record read, in its compact text
  };
  const std::string id = "\"" + std::string(kProbeId) + "\"";
  const std::string base =
      R"(,"count":1,"delta":-2,"note":null,"status":"ready","tags":["a"],"labels":{"k":"v"})";
  const Case cases[] = {
      {probe(), "{\"id\":" + id + base + ",\"extra\":null}"},
      // Keys in any order, white space anywhere it may stand.
      {" {\"labels\" : {\"k\":\"v\"},\n\t\"tags\":[ \"a\" "
       "],\"status\":\"ready\",\"note\":null,\r\n\"delta\":-2,"
       "\"count\":1,\"id\":" +
           id + "} \n",
       "{\"id\":" + id + base + ",\"extra\":null}"},
      // The one-member form of an enumeration reads like its name.
      {probe("status", "{\"ready\":null}"), "{\"id\":" + id + base + ",\"extra\":null}"},
      {probe("status", "{ \"ready\" : null }"), "{\"id\":" + id + base + ",\"extra\":null}"},
      // A map or a free value given a key twice keeps the later value, in key order.
      {probe("labels", R"({"k":"a","j":"b","k":"v"})"),
       "{\"id\":" + id +
           R"(,"count":1,"delta":-2,"note":null,"status":"ready","tags":["a"],)"
           R"("labels":{"j":"b","k":"v"},"extra":null})"},
      {probe("extra", R"({"b":1,"a":[1.5,-1,{"x":"\u00e9"}],"b":2})"),
       "{\"id\":" + id + base + R"(,"extra":{"a":[1.5,-1,{"x":"é"}],"b":2}})"},
      // The lower-case spelling of an identifier reads as the canonical one.
      {probe("id", "\"01arz3ndektsv4rrffq69g5fav\""), "{\"id\":" + id + base + ",\"extra\":null}"},
      // The array form; a defaulted field may be left off the end.
      {"[" + id + R"(,1,-2,null,"ready",["a"],{"k":"v"}])", "{\"id\":" + id + base + ",\"extra\":null}"},
      {"[" + id + R"(,1,-2,"n","ready",[],{},[true]])",
       "{\"id\":" + id +
           R"(,"count":1,"delta":-2,"note":"n","status":"ready","tags":[],"labels":{},"extra":[true]})"},
  };
  for (const auto& c : cases) {
    auto r = codec::read_text<TextProbe>(c.text);
    ASSERT_TRUE(r) << c.text << " -> " << r.error().display();
    EXPECT_EQ(codec::to_text(*r), c.written) << c.text;
  }
  // An unknown key of a lenient record may come twice, with any value, however deep: it is passed over.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  auto lenient = codec::read_text<LenientProbe>(R"({"x":1,"name":"n","x":)" + deep + R"(,"at":null})");
  ASSERT_TRUE(lenient) << lenient.error().display();
  EXPECT_EQ(*lenient, (LenientProbe{"n", std::nullopt}));
}

TEST(TextReading, EnumerationForms) {
  struct Case {
    std::string_view status;
    std::string message;
  };
  const Case cases[] = {
      {R"("blocked")", "(read)"},
      {R"({"blocked":null})", "(read)"},
      {R"({"blocked":null,"ready":null})", "expected value at line 1 column 93"},
      {"null", "expected value at line 1 column 78"},
      {"3", "expected value at line 1 column 78"},
      {"{}", "expected value at line 1 column 79"},
      {R"({"blocked":{}})", "invalid type: map, expected unit at line 1 column 89"},
      {R"({"blocked":1})", "invalid type: integer `1`, expected unit at line 1 column 89"},
      {R"({"Blocked":null})",
       "unknown variant `Blocked`, expected one of `draft`, `planned`, `ready`, `claimed`, `in_progress`, "
       "`blocked`, `completed`, `cancelled`, `unknown` at line 1 column 87"},
      {R"("Blocked")",
       "unknown variant `Blocked`, expected one of `draft`, `planned`, `ready`, `claimed`, `in_progress`, "
       "`blocked`, `completed`, `cancelled`, `unknown` at line 1 column 86"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_text_error<TextProbe>(probe("status", c.status)), c.message) << c.status;
}

// Arrays nested `levels` deep in the free value of a record, which is itself the first level.
std::string nested_extra(int levels) {
  return probe("extra",
               std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']'));
}

TEST(TextReading, NestingIsBoundedLikeTheParser) {
  EXPECT_TRUE(codec::read_text<TextProbe>(nested_extra(126)));
  const std::string too_deep = nested_extra(127);
  EXPECT_EQ(read_text_error<TextProbe>(too_deep), "recursion limit exceeded at line 1 column 252");
  // The parser bounds the same text at the same bracket.
  EXPECT_EQ(json::parse(too_deep).error().display(), "recursion limit exceeded at line 1 column 252");
  // A list of records counts each record's level too.
  EXPECT_EQ(read_text_error<std::vector<std::vector<TextProbe>>>("[[" + nested_extra(125) + "]]"),
            "recursion limit exceeded at line 1 column 252");
}

// A free value of a stored record holds at most the levels a text may hold.
TEST(TextReading, StoredValuesNestedTooDeepAreRefusedBeforeTheyAreWalked) {
  auto with_extra = [](size_t levels) {
    Json deep = Json::array();
    for (size_t i = 1; i < levels; ++i) {
      Json outer = Json::array();
      outer.push_back(std::move(deep));
      deep = std::move(outer);
    }
    Json record = j(probe());
    record["extra"] = std::move(deep);
    return record;
  };
  struct Case {
    size_t levels;
    bool reads;
  };
  for (const Case& c : {Case{127, true}, Case{128, false}, Case{100000, false}}) {
    Json value = with_extra(c.levels);
    auto kept = codec::read<TextProbe>(value);
    auto moved = codec::read<TextProbe>(std::move(value));
    EXPECT_EQ(kept.has_value(), c.reads) << c.levels;
    EXPECT_EQ(moved.has_value(), c.reads) << c.levels;
    if (!c.reads) {
      EXPECT_EQ(kept.error().display(), "recursion limit exceeded") << c.levels;
      EXPECT_EQ(moved.error().display(), "recursion limit exceeded") << c.levels;
    }
  }
}

}  // namespace
}  // namespace kiv::core::codec
