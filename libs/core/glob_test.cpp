/*
 * Checks glob patterns by compiling them from tables of texts and comparing the shape, the answer
 * or the fault message with what each row expects. One shared table of pattern, path and answer is
 * used three times: against the ordinary match, against the automaton alone, and against the
 * meeting of two patterns, where the path is first escaped into a pattern of itself. A row added
 * there therefore has to hold for all three. Other tables pin the quick shapes, the faults, the
 * size limits and the inventory dialect.
 */
#include "core/glob.hpp"

#include <gtest/gtest.h>

#include "core/testing/glob_hostile_shapes.hpp"

namespace kiv::core::glob {
namespace {

// One row of a table, with its expected answer written by hand. The texts are C strings, so a row
// cannot hold a NUL byte: the string_view made from it would end there.
struct Case {
  const char* pattern;
  // The test of meeting patterns puts a second pattern here instead of a path.
  const char* path;
  bool match;
};

// Patterns and paths, whether the one matches the other.
constexpr Case kMatchCases[] = {
    {"src/*.txt", "src/a.txt", true},
    {"src/*.txt", "src/a/b.txt", false},
    {"src/**", "src", true},
    {"src/**", "src/a/b.txt", true},
    {"src/**", "srcx/a", false},
    {"src/**/b.txt", "src/b.txt", true},
    {"src/**/b.txt", "src/x/y/b.txt", true},
    {"src/**/b.txt", "src/x/yb.txt", false},
    {"**/b.txt", "b.txt", true},
    {"**/b.txt", "a/c/b.txt", true},
    {"**/b.txt", "a/cb.txt", false},
    {"**", "anything/at/all", true},
    {"**/**/x", "a/x", true},
    {"src/**/**", "src", true},
    {"src/**/**", "src/a/b", true},
    {"src/**/**", "srcx", false},
    {"**/**", "a/b", true},
    {"**/**/**", "a", true},
    {"a/**/**/**", "a/b/c", true},
    {"a?c", "abc", true},
    {"a?c", "a/c", false},
    {"a?c",
     "a\xC3\xA9"
     "c",
     true},  // one character, two bytes
    {"[a-c]x", "bx", true},
    {"[!a-c]x", "bx", false},
    {"[^a-c]x", "dx", true},
    {"[]]x", "]x", true},
    {"a[/]b", "a/b", false},
    {"{src,lib}/*.rs", "lib/a.rs", true},
    {"{src,lib}/*.rs", "doc/a.rs", false},
    {"x.{a,b{c,d}}", "x.bd", true},
    {"{a/**,b}", "a/q/r", true},
    {"Src/a", "src/a", false},
    {"a\\*b", "a*b", true},
    {"a\\*b", "axb", false},
    {"", "", true},
    {"*", "", true},
    {"*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    // "**" next to a group: each alternative decides which '/' it swallows.
    {"a/{**,x}/b", "a/b", true},
    {"a/{**,x}/b", "a/x/b", true},
    {"a/{**,x}/b", "a/p/q/b", true},
    {"a/{**,x}/b", "a/pb", false},
    {"x{/**,}", "x", true},
    {"x{/**,}", "x/y/z", true},
    {"x{/**,}", "xy", false},
    {"{a/,}**/b", "b", true},
    {"{a/,}**/b", "a/b", true},
    {"{a/,}**/b", "ab", false},
    {"{**/a,b/**}", "b", true},
    {"{**/a,b/**}", "q/r/a", true},
    {"{**/a,b/**}", "q/rb", false},
    {"a/**/**/b", "a/b", true},
    {"[c-ea-b]", "b", true},
    {"[!c-ea-b]", "f", true},
};

TEST(Glob, MatchTable) {
  for (const auto& c : kMatchCases) {
    auto p = Pattern::compile(c.pattern);
    // An ASSERT leaves the whole test at the first pattern that does not compile, so the
    // dereference below always has a value. The message is built only on failure, which is when
    // error() may be read.
    ASSERT_TRUE(p) << c.pattern << ": " << p.error();
    EXPECT_EQ(p->matches(c.path), c.match) << c.pattern << " vs " << c.path;
  }
}

// The shapes matched by comparing bytes, and the patterns that look like one but keep the automaton.
TEST(Glob, QuickShapesAreToldApartAsTheyCompile) {
  using Shape = Pattern::Shape;
  const std::pair<std::string_view, Shape> cases[] = {
      {"src/a.txt", Shape::Literal},
      {"", Shape::Literal},
      {"a/", Shape::Literal},
      {"a\\*b", Shape::Literal},
      {"a,b]c!^", Shape::Literal},
      {"\xC3\xA9/x", Shape::Literal},
      {"src/**", Shape::Within},
      {"/**", Shape::Within},
      {"a//**", Shape::Within},
      {"a/\\*/**", Shape::Within},
      {"**/*.md", Shape::EndsWith},
      {"**/*", Shape::EndsWith},
      {"**/*\\*.md", Shape::EndsWith},
      {"**", Shape::Everything},
      // A byte that starts no character reads as U+FFFD in the automaton, as U+FFFD itself does.
      {"a\xC3", Shape::General},
      {"a\xEF\xBF\xBD", Shape::General},
      {"**/*\xFF", Shape::General},
      {"\xFF/**", Shape::General},
      {"a\\/**", Shape::General},
      {"**/*\\/x", Shape::General},
      {"**/*/x", Shape::General},
      {"**/**", Shape::General},
      {"**/b.txt", Shape::General},
      {"src/*.txt", Shape::General},
      {"{a,b}/**", Shape::General},
      {"src/**/x", Shape::General},
      {"a?", Shape::General},
      {"[a]", Shape::General},
  };
  for (const auto& [pattern, shape] : cases) {
    auto p = Pattern::compile(pattern);
    ASSERT_TRUE(p) << pattern << ": " << p.error();
    EXPECT_EQ(p->shape(), shape) << pattern;
  }
  // Another dialect folds case and lets wildcards cross '/': its patterns keep the automaton.
  for (std::string_view pattern : {"src/a.txt", "src/**", "**/*.md", "**"}) {
    // These same four texts each get a quick shape in the table above, so General here comes from
    // the dialect alone.
    auto p = Pattern::compile(pattern, Dialect::inventory());
    ASSERT_TRUE(p) << pattern;
    EXPECT_EQ(p->shape(), Shape::General) << pattern;
  }
}

// Every pattern against every path, its shape's answer beside the automaton's: dot files, empty and
// doubled segments, trailing slashes, escapes, case, and bytes that are no characters (an overlong '/'
// among them) all agree.
TEST(Glob, QuickShapesAgreeWithTheAutomaton) {
  // Some of these compile to General, where both answers come from the automaton. They start to
  // matter if a change to the compiler gives such a text a quick shape.
  const std::string_view patterns[] = {
      "src/a.txt",
      "",
      "a/",
      "a//b",
      "./a",
      "a\\*b",
      "a\\\\b",
      "a,b",
      "a]b",
      "\xC3\xA9/x",
      "src/**",
      "src/modK/**",
      "/**",
      "a//**",
      "a/\\*/**",
      "\xC3\xA9/**",
      "Src/**",
      "**",
      "**/*.md",
      "**/*",
      "**/*\\*.md",
      "**/*.tar.gz",
      "**/*\xC3\xA9",
      "**/*.",
      "**/*/",
      "a\xC3",
      "a\xEF\xBF\xBD",
      "**/*\xFF",
      "**/**",
      "**/b.txt",
      "src/*.txt",
  };
  // Near misses are paired on purpose. "src/modKx/f.c" begins with the bytes of "src/modK" but
  // lies outside that folder, so comparing a prefix without the '/' after it would show up.
  // "a\xC3" and "a\xFF" differ as bytes yet read as the same characters in the automaton.
  const std::string_view paths[] = {
      "",
      "/",
      "//",
      "a",
      "a/",
      "a//b",
      "./a",
      "src",
      "src/",
      "src//",
      "srcx",
      "src/a.txt",
      "src/a/b.txt",
      "SRC/a.txt",
      "Src/a.txt",
      "src/.hidden",
      "src/.hidden/x",
      ".md",
      "a/.md",
      "x.md",
      "a/b/x.md",
      "a/b/x.md/",
      "x.mdx",
      "a.MD",
      "x.",
      "src/modK",
      "src/modK/f.c",
      "src/modKx/f.c",
      "src/modK/",
      "src/\xFF",
      "\xFF.md",
      "a/\xC3.md",
      "\xC3\xA9/x",
      "e\xCC\x81/x",
      "\xC3\xA9",
      "a/\xC3\xA9",
      "a*b",
      "axb",
      "a\\b",
      "a\\*b",
      "a,b",
      "a]b",
      "a/*",
      "a/*/x",
      "\xC0\xAF",
      "src\xC0\xAFx",
      "a\xEF\xBF\xBD",
      "a\xC3",
      "a\xFF",
      "x.tar.gz",
      "a/b.tar.gz",
      "a/b.tar.gz/c",
  };
  // No expected answer is listed for these pairs, only that the two ways agree.
  for (std::string_view pattern : patterns) {
    auto p = Pattern::compile(pattern);
    ASSERT_TRUE(p) << pattern << ": " << p.error();
    for (std::string_view path : paths)
      EXPECT_EQ(p->matches(path), p->matches_by_automaton(path)) << pattern << " vs " << path;
  }
  // Agreement alone would also hold if both ways were wrong together, so the automaton is held to
  // the handwritten answers too.
  for (const auto& c : kMatchCases) {
    auto p = Pattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches_by_automaton(c.path), c.match) << c.pattern << " vs " << c.path;
  }
}

// A path as a pattern that matches it alone.
std::string literal(std::string_view path) {
  std::string out;
  for (char c : path) {
    // "a*b" becomes "a\*b". Characters such as ',', '!' and '-' need no backslash, since they mean
    // something only inside a group or class and every opening bracket is escaped. Going byte by
    // byte is enough for UTF-8, because the bytes of a longer character are never ASCII.
    if (std::string_view("*?[]{}\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Two patterns meet when one path matches both: the automata decide it together, and a path taken as a
// pattern of itself meets exactly the patterns that match it.
TEST(Glob, MeetsWhereOnePathMatchesBoth) {
  // Both texts of a row are patterns here. "a/[a-d]" and "a/[d-f]" meet in the single path "a/d",
  // while "a/[a-c]" leaves the second nothing to share.
  const Case cases[] = {
      {"src/api/**", "src/db/**", false},
      {"src/**", "src/api/**", true},
      {"src/api/**", "src/api", true},
      {"src/*.go", "src/db/**", false},
      {"src/*.go", "src/**", true},
      {"**/*.md", "docs/**", true},
      {"docs/*.md", "docs/*.txt", false},
      {"{a,b}/x", "b/*", true},
      {"{a,b}/x", "c/*", false},
      {"a/[!x]", "a/x", false},
      {"a/[!x]", "a/?", true},
      {"a/[a-c]", "a/[d-f]", false},
      {"a/[a-d]", "a/[d-f]", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/c/b", true},
      {"a/**/b", "a/cb", false},
      {"a/*", "a/b/c", false},
      {"a?", "a/", false},
      {"a[!b]", "a/", false},
      {"**", "x", true},
      {"a/**", "a", true},
      {"*", "a/b", false},
      {"x/**/y", "**/z", false},
      {"x/**/y/**", "**/y/z", true},
      {"\xc3\xa9*", "\xc3\xa9", true},
      {"\xc3\xa9*", "e*", false},
  };
  for (const auto& c : cases) {
    auto a = Pattern::compile(c.pattern);
    auto b = Pattern::compile(c.path);
    ASSERT_TRUE(a && b) << c.pattern << " / " << c.path;
    // Meeting has no direction, so each pair is asked both ways round and must give the same
    // answer.
    EXPECT_EQ(a->meets(*b), c.match) << c.pattern << " meets " << c.path;
    EXPECT_EQ(b->meets(*a), c.match) << c.path << " meets " << c.pattern;
  }
  // The escaped path matches only itself, so a meeting exists exactly when the pattern matches
  // that path, and the answers of the match table can be reused unchanged.
  for (const auto& c : kMatchCases) {
    auto p = Pattern::compile(c.pattern);
    auto path = Pattern::compile(literal(c.path));
    ASSERT_TRUE(p && path) << c.pattern << " / " << c.path;
    EXPECT_EQ(p->meets(*path), c.match) << c.pattern << " meets " << c.path;
  }
}

// Another dialect is not decided: the patterns may meet.
TEST(Glob, MeetsCannotTellOtherDialects) {
  auto a = Pattern::compile("a/*", Dialect::inventory());
  auto b = Pattern::compile("b/*");
  ASSERT_TRUE(a && b);
  // No path starts with both "a/" and "b/", so true here means "cannot tell". One pattern of
  // another dialect is enough to cause it.
  EXPECT_TRUE(a->meets(*b));
}

TEST(Glob, Faults) {
  const std::pair<const char*, const char*> cases[] = {
      {"src/[ab", "unclosed character class"},
      {"{a,b", "unclosed alternate group"},
      {"a}", "unopened alternate group"},
      {"a**", "recursive wildcard ** must be a whole path segment"},
      {"**b/c", "recursive wildcard ** must be a whole path segment"},
      {"[z-a]", "invalid character range"},
      {"a\\", "dangling escape"},
      {"{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}", "too many alternatives"},
      {"x{**,y}", "recursive wildcard ** must be a whole path segment"},
      {"{a/,b}**", "recursive wildcard ** must be a whole path segment"},
  };
  for (const auto& [pattern, message] : cases) {
    auto p = Pattern::compile(pattern);
    ASSERT_FALSE(p) << pattern;
    EXPECT_EQ(p.error(), message) << pattern;
  }
  // Every alternative copies the text after the groups: the expanded size is capped as well.
  std::string groups;
  // Ten pairs make 1,024 alternatives, which the limit on alternatives still allows, so the two
  // compiles below differ only in size.
  for (int i = 0; i < 10; ++i) groups += "{a,b}";
  // Written out, this is 1,024 alternatives of 50 characters, or 51,200, and is accepted. With 100
  // trailing characters it is 1,024 times 110, or 112,640, and is refused.
  EXPECT_TRUE(Pattern::compile(groups + std::string(40, 'x')));
  auto large = Pattern::compile(groups + std::string(100, 'x'));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "pattern too large");
}

// Every shape is read in one pass over a compiled automaton; expanding its
// alternatives or scanning its class range by range would take minutes here.
TEST(Glob, HostilePatternsStayLinear) {
  // Only the answer is asserted, not the time. A return to slower matching shows as a run that
  // takes far longer, not as a failed expectation.
  for (const auto& shape : testing::hostile_shapes()) {
    auto p = Pattern::compile(shape.pattern);
    ASSERT_TRUE(p) << shape.name << ": " << p.error();
    EXPECT_FALSE(p->matches(shape.path(shape.probe_size))) << shape.name;
  }
}

TEST(Glob, NestingAndSizeAreBounded) {
  // Wraps one "a" in `depth` groups of a single alternative, so nesting grows while the number of
  // alternatives stays at one.
  auto nested = [](size_t depth) { return std::string(depth, '{') + "a" + std::string(depth, '}'); };
  // 64 levels is the deepest nesting accepted, and 65, in the table below, is the first refused.
  ASSERT_TRUE(Pattern::compile(nested(64)));
  EXPECT_TRUE(Pattern::compile(nested(64))->matches("a"));
  // The message shows which limit was reached. The 30,000 open braces are never closed, yet the
  // nesting fault is the one reported. The 70,000 equal characters of the class would merge into
  // one range, so they must be charged as written.
  const std::pair<std::string, const char*> cases[] = {
      {nested(65), "alternate groups nested too deeply"},
      {std::string(30'000, '{'), "alternate groups nested too deeply"},
      // Class ranges are charged: 70,000 of them exceed the budget.
      {"[" + std::string(70'000, 'a') + "]", "pattern too large"},
      // So are groups that stand for nothing.
      {[] {
         // An empty group has one alternative, so the product of alternatives stays at one however
         // many are added, and only the size budget can stop them.
         std::string s;
         for (int i = 0; i < 70'000; ++i) s += "{}";
         return s;
       }(),
       "pattern too large"},
  };
  for (const auto& [pattern, message] : cases) {
    auto p = Pattern::compile(pattern);
    // The patterns run to many thousands of characters, so a failure prints just the first 40.
    ASSERT_FALSE(p) << pattern.substr(0, 40);
    EXPECT_EQ(p.error(), message) << pattern.substr(0, 40);
  }
}

}  // namespace
}  // namespace kiv::core::glob

namespace kiv::core::glob {
namespace {

// Several rows reverse an answer of the default dialect: "a?b" now matches "a/b", and in "a\*" the
// backslash stands for itself and the star stays a wildcard, so the path "a\zz" matches. In
// "[!a]x" the folding applies before the negation, so 'A' counts as excluded.
TEST(GlobInventoryDialect, CaseFreeLettersWildcardsAcrossSeparatorsAndLiteralBackslash) {
  // Hides the outer type of the same name within this test.
  struct Case {
    std::string_view pattern;
    std::string_view path;
    bool match;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"*.MD", "notes/a.md", true},
           {"*.MD", "a/b/c.md", true},
           {"*.md", "A.MD", true},
           {"a?b", "a/b", true},
           {"[A-C]x", "bX", true},
           {"[!a]x", "Ax", false},
           {"a\\b", "a\\b", true},
           {"a\\*", "a\\zz", true},
           {"docs/**", "DOCS/x/y", true},
           {"**/tmp", "tmp", true},
           {"{build,dist}/*", "Dist/a/b", true},
           {"*.md", "a.txt", false},
           {"é*", "É", false},  // only ASCII letters fold
       }) {
    auto p = Pattern::compile(c.pattern, Dialect::inventory());
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.path), c.match) << c.pattern << " ~ " << c.path;
  }
  // The default dialect is unchanged.
  auto plain = Pattern::compile("*.MD");
  ASSERT_TRUE(plain);
  // Each path breaks one default rule only: the first has the right case but a '/' that '*' may
  // not cross, and the second has no '/' but the wrong case.
  EXPECT_FALSE(plain->matches("notes/a.MD"));
  EXPECT_FALSE(plain->matches("a.md"));
  // Faults are still reported in this dialect.
  EXPECT_FALSE(Pattern::compile("[a", Dialect::inventory()));
}

}  // namespace
}  // namespace kiv::core::glob
