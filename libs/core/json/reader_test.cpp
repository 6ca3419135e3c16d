#include "core/json/reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/error_details.hpp"
#include "core/testing/json_held_bytes.hpp"

namespace kiv::core::json {
namespace {

TEST(JsonReader, SyntaxErrorsNameLineAndColumn) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"{}\n x", "trailing characters at line 2 column 2"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, ErrorKind::Json);
    EXPECT_EQ(r.error().display(), c.message) << c.text;
    // The position also travels as a detail, naming the same place as the text.
    auto* stop = r.error().details<JsonSyntaxDetails>();
    ASSERT_NE(stop, nullptr) << c.text;
    EXPECT_LE(stop->consumed, c.text.size());
    EXPECT_TRUE(c.message.ends_with(position_suffix(c.text, stop->consumed))) << c.text;
  }
}

TEST(JsonReader, NestingIsBounded) {
  std::string ok(127, '['), too_deep(128, '[');
  ok += std::string(127, ']');
  too_deep += std::string(128, ']');
  EXPECT_TRUE(parse(ok));
  EXPECT_EQ(parse(too_deep).error().display(), "recursion limit exceeded at line 1 column 128");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')));
}

TEST(JsonReader, NumbersKeepTheirKinds) {
  Json v = *parse("[1,-1,1.0,18446744073709551616]");
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_TRUE(v[1].is_number_integer());
  EXPECT_TRUE(v[2].is_number_float());
  EXPECT_TRUE(v[3].is_number_float());
}

TEST(JsonReader, NumbersAtTheEdgesOf64Bits) {
  struct Case {
    std::string_view text;
    Json::value_t kind;
    std::string_view written;
  };
  const Case cases[] = {
      {"0", Json::value_t::number_unsigned, "0"},
      {"-0", Json::value_t::number_integer, "0"},
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e19"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e18"},
      {"123456789012345678901234567890", Json::value_t::number_float, "1.2345678901234568e29"},
      {"-1e2", Json::value_t::number_float, "-100.0"},
      {"2.5E-1", Json::value_t::number_float, "0.25"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->type(), c.kind) << c.text;
    EXPECT_EQ(compact(*v), c.written) << c.text;
  }
}

// Plain bytes are skipped several at a time: a byte that needs a closer look must be found wherever it
// stands in a run, near the start, across a word's edge or in the last bytes of the text.
TEST(JsonReader, StringBytesAreJudgedAtEveryPlaceInARun) {
  struct Case {
    std::string_view raw;      // the bytes placed inside the run
    std::string_view decoded;  // what they read as; empty: they are refused
    std::string_view message;  // the refusal, before its position
  };
  const Case cases[] = {
      {"\\\"", "\"", ""},
      {"\\\\", "\\", ""},
      {"\\n", "\n", ""},
      {"\\u00e9", "\xc3\xa9", ""},
      {"\xc3\xa9", "\xc3\xa9", ""},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", ""},
      {"\x7f !~", "\x7f !~", ""},
      {"\x1f", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\t", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xff", "", "invalid unicode code point"},
      {"\xc3(", "", "invalid unicode code point"},
      {"\xed\xa0\x80", "", "invalid unicode code point"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : std::initializer_list<size_t>{0, 1, 7, 8, 9}) {
        const std::string text =
            "\"" + std::string(before, 'a') + std::string(c.raw) + std::string(after, 'b') + "\"";
        const std::string label = fmt::format("case {} with {} before, {} after", i, before, after);
        auto r = parse(text);
        if (c.decoded.empty()) {
          ASSERT_FALSE(r) << label;
          EXPECT_EQ(r.error().display(), fmt::format("{} at line 1 column {}", c.message, before + 2))
              << label;
        } else {
          ASSERT_TRUE(r) << label << ": " << r.error().display();
          EXPECT_EQ(r->get<std::string>(),
                    std::string(before, 'a') + std::string(c.decoded) + std::string(after, 'b'))
              << label;
        }
      }
    }
  }
  // Every printable ASCII byte in one long string, and a string left open after a long run.
  std::string printable, text = "\"";
  for (char c = ' '; c <= '~'; ++c) {
    printable += c;
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  EXPECT_EQ(parse(text + text.substr(1) + "\"")->get<std::string>(), printable + printable);
  for (size_t n : std::initializer_list<size_t>{0, 7, 8, 9, 40})
    EXPECT_EQ(parse("\"" + std::string(n, 'a')).error().display(),
              fmt::format("EOF while parsing a string at line 1 column {}", n + 1));
}

TEST(JsonReader, KeysInOrderOrNotMakeTheSameObject) {
  for (std::string_view text : {R"({"a":1,"b":2,"c":3})", R"({"c":3,"a":1,"b":2})", R"({"b":2,"c":3,"a":1})"})
    EXPECT_EQ(compact(*parse(text)), R"({"a":1,"b":2,"c":3})") << text;
  // A repeated key replaces the earlier member wherever it stands, or is refused where it is met.
  EXPECT_EQ(compact(*parse(R"({"a":1,"b":2,"b":3})")), R"({"a":1,"b":3})");
  EXPECT_EQ(compact(*parse(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
  EXPECT_EQ(parse(R"({"a":1,"b":2,"b":3})", {.duplicates = DuplicateKeys::Refuse}).error().display(),
            "duplicate field `b` at line 1 column 16");
  EXPECT_EQ(parse(R"({"b":1,"c":2,"a":3,"b":4})", {.duplicates = DuplicateKeys::Refuse}).error().display(),
            "duplicate field `b` at line 1 column 22");
}

TEST(JsonReader, DuplicateKeys) {
  EXPECT_EQ((*parse(R"({"a":1,"a":2})"))["a"], 2);
  auto r = parse(R"({"a":1,"a":2})", {.duplicates = DuplicateKeys::Refuse});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "duplicate field `a` at line 1 column 10");
  // The repeated key fails before its value is read, so a broken value there is not what is reported.
  EXPECT_EQ(parse("{\"a\":null,\n \"a\":[}", {.duplicates = DuplicateKeys::Refuse}).error().display(),
            "duplicate field `a` at line 2 column 4");
}

TEST(JsonReader, PrefixReportsItsEnd) {
  auto r = parse_prefix(R"(  {"a":[1]} trailing text)");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->end, 11u);
  EXPECT_EQ(r->value["a"][0], 1);
}

using testing::held_bytes;

std::string list_of(size_t n, std::string_view item) {
  std::string text = "[";
  for (size_t i = 0; i < n; ++i) (text += i ? "," : "") += item;
  return text + "]";
}

// The count bounds what a parse holds, kind by kind, and not by much: lists
// as they grow, objects, members, strings and keys short and long, escaped
// or holding brackets, quotes and backslashes, and texts cut short. A string
// unescaped piece by piece holds no more than its text.
TEST(JsonReader, ParseHeldBytesBoundsWhatAParseHolds) {
  std::string members = "{";
  for (int i = 0; i < 300; ++i) members += fmt::format("{}\"key-{:020}\":{}", i ? "," : "", i, i);
  members += "}";
  std::string deep;
  for (int i = 0; i < 127; ++i) deep += '[';
  for (int i = 0; i < 127; ++i) deep += ']';
  const std::string escaped = "\"" + std::string(5000, 'x') + std::string(3000, '\\') + "\\\"\"";
  const std::string texts[] = {
      "0",
      "\"\"",
      "\"" + std::string(16, 's') + "\"",
      "[]",
      "{}",
      list_of(1, "0"),
      list_of(3, "0"),
      list_of(4096, "1.5"),
      list_of(4097, "null"),
      list_of(1000, "{}"),
      list_of(1000, "[]"),
      list_of(1000, R"("")"),
      list_of(1000, R"("fifteen-bytes..")"),
      list_of(1000, R"("sixteen-bytes...")"),
      list_of(100, "\"" + std::string(70000, 'l') + "\""),
      list_of(1000, R"({"k":[1,2,3],"a-key-of-twenty-bytes":"v"})"),
      list_of(1000, R"("\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n")"),
      list_of(10, escaped),
      members,
      deep,
      R"(["[{,:]", "\"[,", "\\", {"k\\":"v"}, "a\u0022,"])",
      R"({"a":"b","a":"c"})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    auto parsed = parse(text);
    ASSERT_TRUE(parsed) << parsed.error().display();
    const size_t holds = held_bytes(*parsed);
    const size_t counted = parse_held_bytes(text, SIZE_MAX);
    EXPECT_GE(counted, holds);
    EXPECT_LE(counted, 2 * holds + 64);
  }
  // A text cut short holds, while it is read, what it built up to its end: as much as the text completed.
  const std::string list = list_of(2000, "{}");
  const std::pair<std::string, std::string> cut[] = {
      {list.substr(0, list.size() - 1), list},
      {R"([1,"a,b)", R"([1,"a,b"])"},
      {R"({"key-of-sixteen-b":[)", R"({"key-of-sixteen-b":[]})"},
  };
  for (const auto& [text, completed] : cut) {
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_FALSE(parse(text));
    EXPECT_GE(parse_held_bytes(text, SIZE_MAX), held_bytes(*parse(completed)));
  }
  // The pass stops once past its limit.
  const std::string many = list_of(100000, "{}");
  EXPECT_GT(parse_held_bytes(many, 1000), 1000u);
  EXPECT_LT(parse_held_bytes(many, 1000), parse_held_bytes(many, SIZE_MAX));
}

}  // namespace
}  // namespace kiv::core::json
