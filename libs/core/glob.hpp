// Glob patterns over '/'-separated relative paths, the one matcher the
// system uses wherever a path is tested against a pattern.
//
//   *        any run of characters other than '/'
//   ?        one character other than '/'
//   **       as a whole segment: zero or more whole segments
//            ("a/**/b" matches "a/b" and "a/x/y/b"; "a/**" matches "a" and
//            everything below it; "**" alone matches every path)
//   [abc] [a-z] [!a-z] [^a-z]
//            one character (never '/') in or out of the set; a ']' right
//            after the opening bracket (or its negation) is literal
//   {a,b/c}  alternatives, which may nest and hold any of the above
//   \x       the character x literally
//
// Matching is case-sensitive and works on Unicode characters of UTF-8 text.
// Matching takes time proportional to pattern length times path length, so
// hostile patterns cannot make it blow up.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::core::glob {

class Pattern {
 public:
  // Compiles `pattern`; on a fault returns a short description of it
  // (such as "unclosed character class").
  static std::expected<Pattern, std::string> compile(std::string_view pattern);

  bool matches(std::string_view path) const;

  struct ClassRange {
    char32_t first;
    char32_t last;
  };
  // AnySegments: "" or any text ending in '/' ("**/" at the start, "/**/" inside);
  // TrailingSegments: "" or '/' followed by anything ("/**" at the end);
  // DoubleStar only exists while compiling.
  enum class Op : uint8_t { Literal, AnyChar, Star, Class, AnySegments, TrailingSegments, Everything, DoubleStar };
  struct Token {
    Op op;
    char32_t ch = 0;  // Literal
    bool negated = false;  // Class
    std::vector<ClassRange> ranges;  // Class
  };

 private:
  // One token list per alternative after brace expansion.
  std::vector<std::vector<Token>> alternatives_;
};

}  // namespace kiv::core::glob
