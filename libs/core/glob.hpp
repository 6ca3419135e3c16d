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
// A dialect changes three of these rules for callers that need another one
// (the file inventory's exclude globs): ASCII letters matching either case,
// '*', '?' and classes also matching '/', and '\' as an ordinary character.
// A pattern compiles to one automaton (braces become branches, never copies),
// so matching takes time proportional to pattern length times path length
// whatever the pattern; nesting and size are bounded at compile time.
// The shapes scope patterns nearly always take (a path, "dir/**", "**/*.ext",
// "**") are told apart as they compile and matched by comparing bytes, with
// nothing allocated; the automaton stays the answer for every pattern.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::core::glob {

// How a pattern reads; the default is the dialect described above.
struct Dialect {
  bool ascii_case_insensitive = false;
  bool wildcards_cross_separator = false;
  bool backslash_literal = false;

  // The file inventory's exclude globs.
  static constexpr Dialect inventory() { return {true, true, true}; }
};

class Pattern {
 public:
  // Compiles `pattern`; on a fault returns a short description of it
  // (such as "unclosed character class").
  static std::expected<Pattern, std::string> compile(std::string_view pattern, Dialect dialect = {});

  bool matches(std::string_view path) const;
  // The automaton's answer, the one matches gives for every pattern: a pattern of a quick shape is
  // matched without it, and a cross-checked build, the tests and the fuzz target hold the two equal.
  bool matches_by_automaton(std::string_view path) const;

  // How matches decides a pattern of the default dialect whose text outside these forms is literal
  // (escapes taken as the characters they stand for), valid UTF-8 and free of U+FFFD, so that equal
  // characters are equal bytes, and a '/' character a '/' byte, in any path:
  enum class Shape : uint8_t {
    General,     // by the automaton
    Literal,     // "src/a.txt": the path itself
    Within,      // "src/**": the folder "src" itself and everything below it
    EndsWith,    // "**/*.md": a last segment (after the last '/') that ends with ".md"
    Everything,  // "**": every path
  };
  Shape shape() const { return shape_; }

  // Whether some path matches both this pattern and `other`, decided on the two automata at once, so
  // never false for two patterns that share a match. True, as "cannot tell", for patterns of another
  // dialect or a pair too large to search.
  bool meets(const Pattern& other) const;

  // The compiled form, public only so the compiler can build it.
  struct ClassRange {
    char32_t first;
    char32_t last;
  };
  struct CharClass {
    bool negated = false;
    std::vector<ClassRange> ranges;  // sorted and disjoint
  };
  // Branch: moves on without a character (braces, joins, the start).
  // Literal, AnyChar, Class: one character, then `next`.
  // Star: a character other than '/' and stay, or move on.
  // Segments ("**" as a whole segment): any character and stay, or move on;
  // its first move is always the Branch right after it.
  enum class Kind : uint8_t { Branch, Literal, AnyChar, Class, Star, Segments, Accept };
  struct Node {
    Kind kind = Kind::Branch;
    char32_t ch = 0;              // Literal
    uint32_t cls = 0;             // Class: index into classes_
    uint32_t next = 0;            // Literal, AnyChar, Class: the node after the character
    std::vector<uint32_t> moves;  // targets reached without a character; always later nodes
  };

 private:
  friend class Compiler;
  friend class Meeting;
  bool matches_by_shape(std::string_view path) const;

  Dialect dialect_;
  Shape shape_ = Shape::General;
  std::string shape_bytes_;  // Literal: the path; Within: the folder; EndsWith: the ending
  std::vector<Node> nodes_;  // nodes_[0] is the start
  std::vector<CharClass> classes_;
};

}  // namespace kiv::core::glob
