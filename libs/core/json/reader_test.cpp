#include "core/json/reader.hpp"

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

}  // namespace
}  // namespace kiv::core::json
