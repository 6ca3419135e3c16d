#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace kiv::core::text {
namespace {

TEST(TextCharacterCount, CountsCharactersNotBytes) {
  EXPECT_EQ(character_count(""), 0u);
  EXPECT_EQ(character_count("abc"), 3u);
  EXPECT_EQ(character_count("\u00e9\u2026\U0001F600"), 3u);
  // Each byte that is not UTF-8 counts as one character, as it decodes.
  EXPECT_EQ(character_count("a\xff\xc3"), 3u);
}

TEST(TextLower, FullUnicodeMappingCharacterByCharacter) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Done", "done"},
           {"ÄÖÜ Straße", "äöü straße"},
           {"\u0130", "i\u0307"},             // one character becomes two
           {"\u03A3\u039F", "\u03C3\u03BF"},  // Greek capitals
           {"\u017F", "\u017F"},              // long s has no lower-case mapping of its own
           {"a\xFF"
            "B",
            "a\xFF"
            "b"},
       })
    EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(TextFoldCase, LowerThenUpperCase) {
  EXPECT_EQ(fold_case("Straße"), "STRASSE");
  EXPECT_EQ(fold_case("\u1E9E"), "SS");
  EXPECT_EQ(fold_case("\u0130x"), "I\u0307X");
}

TEST(TextLossyUtf8, ReplacesEachInvalidByteAndKeepsTheRest) {
  EXPECT_EQ(lossy_utf8("fatal: caf\xc3\xa9"), "fatal: caf\xc3\xa9");
  EXPECT_EQ(lossy_utf8("a\xff\xfe"
                       "b"),
            "a\xef\xbf\xbd\xef\xbf\xbd"
            "b");
  EXPECT_EQ(lossy_utf8(""), "");
}

TEST(TextPointerSegment, EscapesTheTildeBeforeTheSlash) {
  EXPECT_EQ(escape_pointer_segment("a/b~c"), "a~1b~0c");
  EXPECT_EQ(escape_pointer_segment("~1"), "~01");
  EXPECT_EQ(escape_pointer_segment(""), "");
}

TEST(TextBoundedEcho, ShowsTheFirst64BytesAndTheLengthOfALongText) {
  EXPECT_EQ(bounded_echo(""), "");
  EXPECT_EQ(bounded_echo(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(bounded_echo(std::string(65, 'a')), std::string(64, 'a') + "... (65 bytes)");
  // A cut inside a UTF-8 sequence backs off to the sequence's start.
  const std::string accents = std::string(63, 'a') + "\u00e9\u00e9";
  EXPECT_EQ(echo_prefix(accents), std::string(63, 'a'));
  EXPECT_EQ(bounded_echo(accents), std::string(63, 'a') + "... (67 bytes)");
}

TEST(TextNumberOrNone, DigitsOrNone) {
  EXPECT_EQ(number_or_none(std::optional<uint64_t>(1798440145535)), "1798440145535");
  EXPECT_EQ(number_or_none(std::optional<int>(-1)), "-1");
  EXPECT_EQ(number_or_none(std::optional<int64_t>()), "none");
}

// A printed command's words read back by `sh` as they were: safe words bare, the rest quoted.
TEST(TextShellWord, BareWhenSafeQuotedOtherwise) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"sha256:ab12", "sha256:ab12"},
      {"/tmp/p-1/review.json", "/tmp/p-1/review.json"},
      {"", "''"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
  };
  for (const auto& [word, shown] : cases) EXPECT_EQ(shell_word(word), shown) << word;
  EXPECT_EQ(shell_quoted("a"), "'a'");
}

}  // namespace
}  // namespace kiv::core::text
