#include "source/yaml/document_index.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace kiv::source::yaml {
namespace {

// One line per tree: p/s/d/l/f[start,end) for scalars, [F]M[start,end)@column{key:node,...}
// for mappings and [F]S[start,end)[node,...] for sequences.
std::string render(const YamlNode& n) {
  std::string range = fmt::format("[{},{})", n.start, n.end);
  switch (n.kind) {
    case YamlNodeKind::Scalar:
      return std::string(1, "psdlf"[static_cast<int>(n.style)]) + range;
    case YamlNodeKind::Mapping: {
      std::string out = (n.flow ? "FM" : "M") + range + fmt::format("@{}{{", n.column);
      for (size_t i = 0; i < n.entries().size(); ++i)
        out += (i ? "," : "") + std::string(n.entries()[i].key) + ":" + render(n.entries()[i].value);
      return out + "}";
    }
    case YamlNodeKind::Sequence: {
      std::string out = (n.flow ? "FS" : "S") + range + "[";
      for (size_t i = 0; i < n.items().size(); ++i) out += (i ? "," : "") + render(n.items()[i]);
      return out + "]";
    }
  }
  return "?";
}

std::string index_of(std::string_view text) {
  auto r = parse_single_document(text);
  return r ? render(r->root()) : r.error().display();
}

TEST(DocumentIndex, NodeRanges) {
  struct Case {
    std::string_view text;
    std::string_view tree;
  };
  const Case cases[] = {
      // An empty value lies just after its colon; a plain value stops before a comment.
      {"a:\nb: x # c\n", "M[0,7)@0{a:p[2,2),b:p[6,7)}"},
      {"---\na: 1\n...\n", "M[4,8)@0{a:p[7,8)}"},
      // CRLF and a two-byte key: offsets in bytes, the column in characters; a block mapping
      // value spans from its key's colon, a flow sequence its brackets.
      {"k:\r\n  \xc3\xa9: 'v'\r\n  z: [1, 2]\r\n",
       "M[0,26)@0{k:M[2,26)@2{\xc3\xa9:s[10,13),z:FS[20,26)[p[21,22),p[24,25)]}}"},
      {"c\xc3\xa9: \"x\\\"y\" # n\n", "M[0,11)@0{c\xc3\xa9:d[5,11)}"},
      // A block scalar takes its deeper lines and the blank lines after them.
      {"a: |\n  x\n\n  y\n\nb: 1\n", "M[0,19)@0{a:l[3,15),b:p[18,19)}"},
      {"a: >-\n  x\nb: 1", "M[0,14)@0{a:f[3,10),b:p[13,14)}"},
      // A plain value continues on deeper lines, up to a comment.
      {"a: one\n  two # c\n  # x\nb: 1", "M[0,27)@0{a:p[3,12),b:p[26,27)}"},
      {"items:\n- a: 1\n  b: [x]\n", "M[0,22)@0{items:S[6,22)[M[9,22)@2{a:p[12,13),b:FS[19,22)[p[20,21)]}]}"},
      {"a: {x: 1}\n", "M[0,9)@0{a:FM[3,9)@4{x:p[7,8)}}"},
      {"a: {}", "M[0,5)@0{a:FM[3,5)@0{}}"},
      // A pair without braces in a flow list ends at the flow punctuation.
      {"r: [a: 1, b]", "M[0,12)@0{r:FS[3,12)[M[4,8)@4{a:p[7,8)},p[10,11)]}"},
      {"r: [a b: c d, 'e': f]", "M[0,21)@0{r:FS[3,21)[M[4,12)@4{a b:p[9,12)},M[14,20)@14{e:p[19,20)}]}"},
      {"'a' : 1", "M[0,7)@0{a:p[6,7)}"},
      // In block context a colon ends a plain scalar only before white space.
      {"a:b c:\nd: 1", "M[0,11)@0{a:b c:p[6,6),d:p[10,11)}"},
      {"l:\n- id:]\n", "M[0,9)@0{l:S[2,9)[p[5,9)]}"},
      // Columns count characters after the byte order mark and after a two-byte character.
      {"\xef\xbb\xbf"
       "a: {b: 1}",
       "M[3,12)@0{a:FM[6,12)@4{b:p[10,11)}}"},
      {"\xc3\xa9: {b: 1}", "M[0,10)@0{\xc3\xa9:FM[4,10)@4{b:p[8,9)}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(index_of(c.text), c.tree) << c.text;
}

// A block list's item continues only on lines deeper than its dash: each item ends before the
// next one, however deep the list stands below its parent.
TEST(DocumentIndex, BlockListItemsEndAtTheNextItem) {
  struct Case {
    std::string_view text;
    std::string_view tree;
  };
  const Case cases[] = {
      {"items:\n  - a\n  - b\n  - c\n", "M[0,24)@0{items:S[6,24)[p[11,12),p[17,18),p[23,24)]}"},
      {"r:\n  k:\n      - a\n      - b\n  z: 1\n",
       "M[0,34)@0{r:M[2,34)@2{k:S[7,27)[p[16,17),p[26,27)],z:p[33,34)}}"},
      // A deeper line continues its item, up to the next dash.
      {"k:\n  - a\n    b\n  - c # n\n", "M[0,20)@0{k:S[2,20)[p[7,14),p[19,20)]}"},
      {"k:\n  - |\n    x\n\n  - >\n    y\n  - z\n", "M[0,33)@0{k:S[2,33)[l[7,16),f[20,28),p[32,33)]}"},
      {"  - a\n  - b\n", "S[2,11)[p[4,5),p[10,11)]"},
      {"- - a\n  - b\n- c\n", "S[0,15)[S[2,11)[p[4,5),p[10,11)],p[14,15)]"},
      {"k:\n- a\n- b\n", "M[0,10)@0{k:S[2,10)[p[5,6),p[9,10)]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(index_of(c.text), c.tree) << c.text;
}

TEST(DocumentIndex, RefusesWhatItCannotAttribute) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "mutation unsupported: YAML stream has no document"},
      {"# only\n\n# comments\n", "mutation unsupported: YAML stream has no document"},
      {"a: 1\n---\nb: 2\n", "mutation unsupported: multiple YAML documents require manual editing"},
      {"a: &x 1\nb: *x\n", "mutation unsupported: anchored or tagged YAML requires manual editing"},
      {"a: !!str 1\n", "mutation unsupported: anchored or tagged YAML requires manual editing"},
      {"&k a: 1\n", "mutation unsupported: anchored or tagged YAML requires manual editing"},
      {"*x\n", "mutation unsupported: YAML aliases require manual editing"},
      {"\"<<\": 1\n", "mutation unsupported: merge or duplicate mapping keys require manual editing"},
      {"a: 1\n'a': 2\n", "mutation unsupported: merge or duplicate mapping keys require manual editing"},
      {"? [a]\n: 1\n", "mutation unsupported: complex mapping keys require manual editing"},
      {"a: # note\n  |\n  x\n",
       "mutation unsupported: block scalar header separated by a comment requires manual editing"},
      // The parser breaks lines there too, which the ranges, counted by line feeds, would miss.
      {"a: >-\r  b\r\n",
       "mutation unsupported: YAML line breaks other than LF or CRLF require manual editing"},
      {"a: 1 # \xe2\x80\xa8"
       "b: 2\n",
       "mutation unsupported: YAML line breaks other than LF or CRLF require manual editing"},
      // The first colon after `a` is `b`'s; taking it would place `a`'s value there.
      {"{a, b: 1}", "mutation unsupported: missing YAML mapping colon"},
  };
  for (const auto& c : cases) EXPECT_EQ(index_of(c.text), c.error) << c.text;

  auto syntax = parse_single_document("a: [1, 2\nb: 3\n");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().kind, core::ErrorKind::InvalidInput);
  EXPECT_TRUE(syntax.error().text.starts_with("YAML mutation syntax: ")) << syntax.error().text;
}

// An empty view's data may be null, on which libyaml's assertion aborts the process; the index
// runs in a child that must exit normally, so that a regression fails this test alone.
TEST(DocumentIndex, EmptyViewIsTheEmptyText) {
  EXPECT_EXIT(std::_Exit(index_of(std::string_view()) == index_of("") ? 0 : 1), ::testing::ExitedWithCode(0),
              "");
}

TEST(DocumentIndex, NestingIsBoundedAt128LevelsBelowTheRoot) {
  auto nested = [](size_t levels) { return std::string(levels + 1, '[') + std::string(levels + 1, ']'); };
  EXPECT_TRUE(parse_single_document(nested(128)).has_value());
  EXPECT_EQ(index_of(nested(129)), "mutation unsupported: YAML mutation nesting exceeds 128 levels");
  std::string block;
  for (size_t i = 0; i <= 129; ++i) block += std::string(i, ' ') + "k:\n";
  block += std::string(130, ' ') + "k: v\n";
  EXPECT_EQ(index_of(block), "mutation unsupported: YAML mutation nesting exceeds 128 levels");
}

// A tree many times the size of its text fills more than one storage block; every node keeps
// its place when later blocks are added.
TEST(DocumentIndex, LargeTreesSpanStorageBlocks) {
  constexpr size_t kItems = 200'000;
  std::string text = "k: [";
  for (size_t i = 0; i < kItems; ++i) text += i ? ",x" : "x";
  text += "]\n";
  auto document = parse_single_document(text);
  ASSERT_TRUE(document.has_value()) << document.error().display();
  const YamlNode* items = document->root().find("k");
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->items().size(), kItems);
  for (size_t i = 0; i < kItems; ++i) {
    const YamlNode& item = items->items()[i];
    ASSERT_EQ(item.start, 4 + 2 * i);
    ASSERT_EQ(item.value(), "x");
  }
}

TEST(DocumentIndex, RefusesTextsTooLongForItsOffsets) {
  // Fresh zeroed memory: the refusal comes before the text is read.
  const size_t size = kMaxYamlEditBytes + 1;
  std::unique_ptr<char, decltype(&std::free)> big(static_cast<char*>(std::calloc(size, 1)), &std::free);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(index_of(std::string_view(big.get(), size)),
            "mutation unsupported: YAML documents over 64 MiB require manual editing");
}

TEST(DocumentIndex, ColumnsAndLineStarts) {
  std::string_view text = "ab\r\n\xc3\xa9x\nz";
  EXPECT_EQ(column_of(text, 3), 3u);  // the carriage return is a character
  EXPECT_EQ(column_of(text, 6), 1u);  // after one two-byte character
  EXPECT_EQ(column_of(text, 8), 0u);
  EXPECT_EQ(next_line_start(text, 0), 4u);
  EXPECT_EQ(next_line_start(text, 4), 8u);
  EXPECT_EQ(next_line_start(text, 8), text.size());
}

}  // namespace
}  // namespace kiv::source::yaml
