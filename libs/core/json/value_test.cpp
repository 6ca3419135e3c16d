#include "core/json/value.hpp"

#include <gtest/gtest.h>

#include "core/json/reader.hpp"

namespace kiv::core::json {
namespace {

Json parsed(std::string_view text) {
  return *parse(text);
}

// The compact form is hashed and stored: these bytes are frozen.
TEST(CompactWriter, GoldenTexts) {
  struct Case {
    std::string_view input;
    std::string_view compact;
  };
  const Case cases[] = {
      {R"({"b":1,"a":"\u0001"})", R"({"a":"\u0001","b":1})"},
      {R"( { "z" : [ 1 , -2 , 3.5 ] , "A" : null } )", R"({"A":null,"z":[1,-2,3.5]})"},
      {R"("\b\f\n\r\t\"\\\/\u001f\u007f")", "\"\\b\\f\\n\\r\\t\\\"\\\\/\\u001f\x7f\""},
      {R"("é😀\u00e9")", "\"é😀é\""},
      {"[1.0,-0.0,0.1,1e20,1.5e300,123456789012345678901234,1e-7,0.00001,1e16,1e15]",
       "[1.0,-0.0,0.1,1e20,1.5e300,1.2345678901234569e23,1e-7,0.00001,1e16,1000000000000000.0]"},
      {"[18446744073709551615,-9223372036854775808]", "[18446744073709551615,-9223372036854775808]"},
      {R"({"é":1,"z":2,"Z":3})", R"({"Z":3,"z":2,"é":1})"},
      {"{}", "{}"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(parsed(c.input)), c.compact) << c.input;
}

// Clean stretches are skipped a word at a time: an escape is found wherever it falls in the word.
TEST(CompactWriter, EscapesAtEveryOffset) {
  const std::pair<char, std::string_view> escapes[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x01', "\\u0001"}, {'\x1f', "\\u001f"}};
  // Shorter than a word, between one and two words, and longer than two.
  for (const std::string clean : {"ab", "abcdefghi", "abcdefghij\xc3\xa9klmnopq ~\x7f"}) {
    for (const auto& [c, escaped] : escapes) {
      for (size_t at = 0; at <= clean.size(); ++at) {
        std::string text = clean;
        text.insert(at, 1, c);
        const std::string expected =
            "\"" + clean.substr(0, at) + std::string(escaped) + clean.substr(at) + "\"";
        EXPECT_EQ(compact(Json(text)), expected) << clean << ": escape " << int(c) << " at " << at;
      }
    }
    EXPECT_EQ(compact(Json(clean + clean)), "\"" + clean + clean + "\"");
  }
}

// A default view has no data pointer: quoting it must not hand that pointer to a copy.
TEST(CompactWriter, QuotesAnEmptyViewWithoutData) {
  std::string out = "x";
  append_quoted(out, std::string_view());
  EXPECT_EQ(out, "x\"\"");
}

TEST(PrettyWriter, TwoSpaceIndent) {
  EXPECT_EQ(pretty(parsed(R"({"b":[1,{}],"a":{"c":[]}})")),
            "{\n  \"a\": {\n    \"c\": []\n  },\n  \"b\": [\n    1,\n    {}\n  ]\n}");
  EXPECT_EQ(pretty(Json(1.0)), "1.0");
}

TEST(JsonEqual, KeepsNumberKindsApart) {
  EXPECT_FALSE(json_equal(parsed("1"), parsed("1.0")));
  EXPECT_TRUE(json_equal(parsed("1"), Json(1)));  // signed and unsigned spellings of one integer
  EXPECT_TRUE(json_equal(parsed(R"({"a":[1,"x"]})"), parsed(R"({"a":[1,"x"]})")));
  EXPECT_FALSE(json_equal(parsed(R"({"a":[1,"x"]})"), parsed(R"({"a":[1,"y"]})")));
  EXPECT_FALSE(json_equal(parsed("0.0"), parsed("-0.0")));
}

TEST(CompactWriter, SizeMatchesText) {
  Json v = parsed(R"({"k\n":["a\u0002\"\\\t",1,2.5,{"x":null}],"b":true,"é":-3})");
  EXPECT_EQ(compact_size(v), compact(v).size());
}

// Values built in code are not bounded by a reader: far deeper than the call
// stack could take in recursion, both writers still give the exact text.
// An array and an object per pair, {"k":...} innermost: [{"k":[{"k":[]}]}] for two.
Json nested_pairs(size_t pairs) {
  Json root = Json::array();
  Json* inner = &root;
  for (size_t i = 0; i < pairs; ++i) {
    inner->push_back(Json::object());
    inner = &(inner->back()["k"] = Json::array());
  }
  return root;
}

// Values built in code are not bounded by a reader: far deeper than the call
// stack could take in recursion, the writers still give the exact text.
TEST(Writers, DeepValuesBuiltInCode) {
  constexpr size_t kPairs = 500'000;
  Json root = nested_pairs(kPairs);
  std::string expected = "[";
  for (size_t i = 0; i < kPairs; ++i) expected += R"({"k":[)";
  expected += "]";
  for (size_t i = 0; i < kPairs; ++i) expected += "}]";
  EXPECT_TRUE(compact(root) == expected);
  EXPECT_EQ(compact_size(root), expected.size());
  EXPECT_EQ(nesting_depth(root), static_cast<int>(2 * kPairs + 1));

  // Pretty text grows with the square of the depth, so a smaller value shows its layout.
  constexpr size_t kPrettyPairs = 150;
  auto at = [](size_t level) { return "\n" + std::string(2 * level, ' '); };
  std::string indented = "[";
  for (size_t i = 0; i < kPrettyPairs; ++i)
    indented += at(2 * i + 1) + "{" + at(2 * i + 2) + (i + 1 < kPrettyPairs ? "\"k\": [" : "\"k\": []");
  for (size_t i = kPrettyPairs; i-- > 0;)
    indented += (i + 1 < kPrettyPairs ? at(2 * i + 2) + "]" : "") + at(2 * i + 1) + "}";
  indented += "\n]";
  EXPECT_EQ(pretty(nested_pairs(kPrettyPairs)), indented);
  EXPECT_EQ(pretty(nested_pairs(1)), "[\n  {\n    \"k\": []\n  }\n]");
}

TEST(Writers, NestingDepth) {
  const std::pair<std::string_view, int> cases[] = {
      {"1", 0}, {"[]", 1}, {"{}", 1}, {R"({"a":[1,{"b":[]}],"c":2})", 4}, {"[[],[[[]]],[]]", 4}};
  for (auto [text, depth] : cases) EXPECT_EQ(nesting_depth(parsed(text)), depth) << text;
}

}  // namespace
}  // namespace kiv::core::json
