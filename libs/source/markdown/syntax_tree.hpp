// The parse tree that the block and inline passes build and the event walk flattens. Nodes live in
// one vector and link to each other by index, so no pass needs recursion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "source/markdown/markdown.hpp"

namespace kiv::source::markdown::detail {

// The first kinds match Element one to one.
enum class Kind : std::uint8_t {
  Document,
  MetadataBlock,
  BlockQuote,
  List,
  Item,
  Heading,
  ThematicBreak,
  CodeBlock,
  HtmlBlock,
  Paragraph,
  Table,
  TableHead,
  TableRow,
  TableCell,
  Emphasis,
  Strong,
  Link,
  Image,
  CodeSpan,
  Text,
  SoftBreak,
  HardBreak,
  Html,
  TaskMarker,
};

// The parser turns a block's kind into its event's element by a cast: each element has its kind's
// value, and the kinds after the last element are not elements.
constexpr bool kinds_extend_elements() {
  constexpr std::pair<Kind, Element> kPairs[] = {{Kind::Document, Element::Document},
                                                 {Kind::MetadataBlock, Element::MetadataBlock},
                                                 {Kind::BlockQuote, Element::BlockQuote},
                                                 {Kind::List, Element::List},
                                                 {Kind::Item, Element::Item},
                                                 {Kind::Heading, Element::Heading},
                                                 {Kind::ThematicBreak, Element::ThematicBreak},
                                                 {Kind::CodeBlock, Element::CodeBlock},
                                                 {Kind::HtmlBlock, Element::HtmlBlock},
                                                 {Kind::Paragraph, Element::Paragraph},
                                                 {Kind::Table, Element::Table},
                                                 {Kind::TableHead, Element::TableHead},
                                                 {Kind::TableRow, Element::TableRow},
                                                 {Kind::TableCell, Element::TableCell},
                                                 {Kind::Emphasis, Element::Emphasis},
                                                 {Kind::Strong, Element::Strong},
                                                 {Kind::Link, Element::Link},
                                                 {Kind::Image, Element::Image},
                                                 {Kind::CodeSpan, Element::CodeSpan}};
  for (auto [kind, element] : kPairs)
    if (static_cast<std::uint8_t>(kind) != static_cast<std::uint8_t>(element)) return false;
  return static_cast<std::uint8_t>(Kind::Text) == static_cast<std::uint8_t>(Element::CodeSpan) + 1;
}
static_assert(kinds_extend_elements());

// One source line of a leaf block: `spaces` columns of a partly consumed tab, then the bytes
// [begin, end) of the source.
struct Line {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint8_t spaces = 0;
  // The first source byte the line's text stands for: the tab, when its leftover columns lead it.
  std::size_t source_begin() const { return spaces > 0 && begin > 0 ? begin - 1 : begin; }
};

// 60 bytes, trivially copyable. Which of the two unions' members is in use follows from the kind:
// blocks use `block`, Text, Html and CodeSpan use `literal`. Rare extras live in side tables
// reached through `detail` (ElementDetail, or for a CodeSpan its content range).
struct Node {
  Kind kind = Kind::Document;
  bool open = true;
  bool last_line_blank = false;
  bool checked = false;  // TaskMarker
  std::uint8_t html_kind = 0;
  char fence_char = 0;
  std::uint8_t indent = 0;   // Item: columns before the marker; fenced CodeBlock: before the fence
  std::uint8_t padding = 0;  // Item: columns from the marker to the content
  std::int32_t parent = -1, first = -1, last = -1, prev = -1, next = -1;
  std::uint32_t detail = kNoDetail;
  std::uint32_t begin = 0, end = 0;  // source bytes (inline nodes: positions of the leaf's text until the
                                     // inline pass maps them to source bytes)
  struct BlockPart {
    // Leaf blocks: lines [first_line, first_line + line_count) of Tree::lines. Only the innermost
    // open block receives lines, so each block's lines are contiguous there.
    std::uint32_t first_line = 0, line_count = 0;
    std::int32_t start_line = 0;
    std::int32_t fence_length = 0;
  };
  // Text, Html, CodeSpan: bytes [at, at + size) of Tree::literals. Plain text that the inline pass
  // cuts keeps its pieces chained in text order: `origin` is the first piece, `next_piece` the
  // following one (-1 after the last), and the origin's `cursor` the piece found last.
  struct LiteralPart {
    std::uint32_t at, size;
    std::int32_t origin, next_piece, cursor;
  };
  union {
    BlockPart block{};
    LiteralPart literal;
  };
};
static_assert(sizeof(Node) == 60);

// Items in fixed-size chunks of 2^kShift: growing never copies or moves an item, no allocation
// is large enough to be handed back to the system after each parse, and a chunk's memory is
// touched only as items are added. `clear` keeps the chunks for the next use.
template <class T, unsigned kShift>
class ChunkStore {
 public:
  T& operator[](std::size_t i) { return chunks_[i >> kShift].get()[i & kMask]; }
  const T& operator[](std::size_t i) const { return chunks_[i >> kShift].get()[i & kMask]; }
  std::size_t size() const { return size_; }
  T& push(const T& item) {
    if ((size_ & kMask) == 0 && (size_ >> kShift) == chunks_.size())
      chunks_.emplace_back(static_cast<T*>(::operator new(kChunk * sizeof(T))));
    return *new (&(*this)[size_++]) T(item);
  }
  void clear() { size_ = 0; }

 private:
  static_assert(std::is_trivially_destructible_v<T>);
  struct FreeChunk {
    void operator()(T* p) const { ::operator delete(p); }
  };
  static constexpr std::size_t kChunk = std::size_t{1} << kShift;
  static constexpr std::size_t kMask = kChunk - 1;
  std::vector<std::unique_ptr<T, FreeChunk>> chunks_;
  std::size_t size_ = 0;
};

using NodeStore = ChunkStore<Node, 12>;

struct CodeSpanRange {
  std::size_t inner_begin = 0, inner_end = 0;  // the content between the backticks
};

struct Tree {
  NodeStore nodes;
  std::vector<ElementDetail> details;
  std::vector<CodeSpanRange> code_spans;  // indexed by a CodeSpan's `detail`
  std::vector<Line> lines;
  std::string literals;

  std::int32_t add(Kind kind) {
    Node n;
    n.kind = kind;
    nodes.push(n);
    return static_cast<std::int32_t>(nodes.size() - 1);
  }
  std::uint32_t add_detail(std::int32_t node) {
    details.emplace_back();
    nodes[node].detail = static_cast<std::uint32_t>(details.size() - 1);
    return nodes[node].detail;
  }
  ElementDetail& detail(std::int32_t node) { return details[nodes[node].detail]; }

  std::string_view literal(std::int32_t node) const {
    return std::string_view(literals).substr(nodes[node].literal.at, nodes[node].literal.size);
  }
  // `text` must not point into `literals`.
  void set_literal(std::int32_t node, std::string_view text) {
    Node& n = nodes[node];
    n.literal.at = static_cast<std::uint32_t>(literals.size());
    n.literal.size = static_cast<std::uint32_t>(text.size());
    n.literal.origin = node;
    n.literal.next_piece = -1;
    n.literal.cursor = node;
    literals.append(text);
  }
  // Appends a line to `node`, which must be the block that received the last line.
  void push_line(std::int32_t node, Line line) {
    Node& n = nodes[node];
    if (n.block.line_count == 0) n.block.first_line = static_cast<std::uint32_t>(lines.size());
    lines.push_back(line);
    ++n.block.line_count;
  }
  const Line& line(std::int32_t node, std::size_t i) const { return lines[nodes[node].block.first_line + i]; }

  void append_child(std::int32_t parent, std::int32_t child) {
    Node& c = nodes[child];
    c.parent = parent;
    c.next = -1;
    c.prev = nodes[parent].last;
    if (c.prev >= 0)
      nodes[c.prev].next = child;
    else
      nodes[parent].first = child;
    nodes[parent].last = child;
  }
  void insert_after(std::int32_t at, std::int32_t node) {
    Node& n = nodes[node];
    std::int32_t parent = nodes[at].parent;
    n.parent = parent;
    n.prev = at;
    n.next = nodes[at].next;
    if (n.next >= 0)
      nodes[n.next].prev = node;
    else
      nodes[parent].last = node;
    nodes[at].next = node;
  }
  void unlink(std::int32_t node) {
    Node& n = nodes[node];
    if (n.prev >= 0)
      nodes[n.prev].next = n.next;
    else if (n.parent >= 0)
      nodes[n.parent].first = n.next;
    if (n.next >= 0)
      nodes[n.next].prev = n.prev;
    else if (n.parent >= 0)
      nodes[n.parent].last = n.prev;
    n.parent = n.prev = n.next = -1;
  }
};

struct ReferenceDefinition {
  std::string destination;
  std::string title;
};

}  // namespace kiv::source::markdown::detail
