#include "store/search/search_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::store::search {
namespace {

TEST(SearchExcerpt, KeepsTheFirstNonBlankLineCollapsedAndCut) {
  struct Case {
    std::string text;
    size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"  first \t line  \nsecond", 160, "first line"},
      {"\n   \n\t\nbody text\nmore", 160, "body text"},
      {" \n \n", 280, ""},
      {"", 280, ""},
      {"```cpp\nint x;", 160, "[omitted]"},
      {"  ~~~\ncode", 160, "[omitted]"},
      {"page\fbreak", 280, "[omitted]"},
      {"bell\x07here", 280, "[omitted]"},
      {"c1 \xC2\x85x", 280, "[omitted]"},  // U+0085 is a control character inside the line
      {"tab\tinside", 280, "tab inside"},
      {std::string(300, 'a'), 280, std::string(280, 'a')},
      // Characters, not bytes: five two-byte letters cut to three.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(excerpt_text(c.text, c.limit), c.expected) << c.text;
}

TEST(SearchExcerpt, RedactionReplacesSecretsAndOtherwiseExcerpts) {
  EXPECT_EQ(redact_text("deploy with ghp_abcdefghijklmnopqrstuvwxyz0123 today", 160), "[redacted]");
  EXPECT_EQ(redact_text("notes\npassword=hunter2", 160), "[redacted]");
  EXPECT_EQ(redact_text("plain\nsecond", 160), "plain");
}

TEST(SearchHanTerms, SinglesThenPairsPerRun) {
  // 一二三四五 with Latin around it, then a run of one.
  EXPECT_EQ(han_terms("x 一二三四五 y 六"), "一 二 三 四 五 一二 二三 三四 四五 六");
  EXPECT_EQ(han_terms("no han here"), "");
  // Kana and Hangul are not Han; extension B is.
  EXPECT_EQ(han_terms("かな한글\xF0\xA0\x80\x80"), "\xF0\xA0\x80\x80");
  const auto runs = normalize_search_text("a一二b三");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], U"一二");
  EXPECT_EQ(runs[1], U"三");
}

TEST(SearchMatchExpression, QuotesEveryTermAndJoinsWithAnd) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"a \"b\"", R"("a" AND """b""")"},
      {"one two three", R"("one" AND "two" AND "three")"},
      {"well-known NEAR(x) title:y", R"q("well-known" AND "NEAR(x)" AND "title:y")q"},
      {"-- ++ x*", R"("x*")"},
      {"二三", R"("二三")"},
      {"二", R"("二")"},
      {"latin一二三", R"("latin" AND "一二" AND "二三")"},
      {std::string("ab\0cd", 5), R"("ab" AND "cd")"},
      {std::string(500, 'x'), "\"" + std::string(500, 'x') + "\""},
  };
  for (const Case& c : cases) {
    auto built = build_match_expression(c.text);
    ASSERT_TRUE(built) << c.text << ": " << built.error().text;
    EXPECT_EQ(*built, c.expected);
  }
}

TEST(SearchMatchExpression, RefusesBlankLongAndLetterlessText) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "search text must contain 1..500 characters"},
      {" \t\n", "search text must contain 1..500 characters"},
      {std::string(501, 'x'), "search text must contain 1..500 characters"},
      {"?! -- ...", "search text requires letters or digits"},
  };
  for (const Case& c : cases) {
    auto built = build_match_expression(c.text);
    ASSERT_FALSE(built) << c.text;
    EXPECT_EQ(built.error().kind, core::ErrorKind::InvalidInput);
    EXPECT_EQ(built.error().text, c.message);
  }
}

}  // namespace
}  // namespace kiv::store::search
