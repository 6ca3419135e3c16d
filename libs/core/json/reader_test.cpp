#include "core/json/reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/error_details.hpp"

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

// The values and keys a parse builds, counted by the recursion the parser takes.
size_t built(const Json& value) {
  size_t n = 1;
  if (value.is_array())
    for (const Json& element : value) n += built(element);
  if (value.is_object())
    for (const auto& [key, member] : value.items()) n += 1 + built(member);
  return n;
}

// The count bounds what a parse builds, reads past what strings hold (escaped
// quotes and backslashes included), and stops once past its limit.
TEST(JsonReader, CountValuesBoundsWhatAParseBuilds) {
  struct Case {
    std::string_view text;
    size_t values;
    size_t string_bytes;
  };
  const Case cases[] = {
      {"0", 1, 0},
      {"[]", 2, 0},
      {"{}", 2, 0},
      {"[1,2,3]", 4, 0},
      {R"({"a":1,"b":[2,{}]})", 8, 2},
      {R"("[{,:]")", 1, 5},
      {R"(["\"[,",1])", 3, 4},
      {R"(["\\",{"k\\":"v"}])", 5, 6},
      {R"(["a\u0022,", 2])", 3, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ValueCount count = count_values(c.text, 1000);
    EXPECT_EQ(count.values, c.values);
    EXPECT_EQ(count.string_bytes, c.string_bytes);
    EXPECT_GE(count.values, built(*parse(c.text)));
  }
  EXPECT_EQ(count_values("[0,0,0,0,0,0,0,0]", 3).values, 4u);
  EXPECT_EQ(count_values("[0,0,0]", 4).values, 4u);
  // A text cut short is counted as far as it goes.
  EXPECT_EQ(count_values(R"([1,"a,b)", 1000).values, 3u);
  EXPECT_EQ(count_values(R"([1,"a,b)", 1000).string_bytes, 3u);
  EXPECT_EQ(count_values(R"(["a\)", 1000).string_bytes, 2u);
}

}  // namespace
}  // namespace kiv::core::json
