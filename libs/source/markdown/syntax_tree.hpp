// The parse tree that the block and inline passes build and the event walk flattens. Nodes live in
// one vector and link to each other by index, so no pass needs recursion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

// One source line of a leaf block: `spaces` columns of a partly consumed tab, then the bytes
// [begin, end) of the source.
struct Line {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint8_t spaces = 0;
};

// Trivially copyable, so that the node vector grows by plain copies; line lists and literal
// texts live in the tree's shared buffers.
struct Node {
  Kind kind = Kind::Document;
  bool open = true;
  bool last_line_blank = false;
  bool checked = false;  // TaskMarker
  std::int32_t parent = -1, first = -1, last = -1, prev = -1, next = -1;
  std::size_t begin = 0, end = 0;              // source bytes
  std::size_t inner_begin = 0, inner_end = 0;  // CodeSpan: the content between the backticks
  // Leaf blocks: lines [first_line, first_line + line_count) of Tree::lines. Only the innermost
  // open block receives lines, so each block's lines are contiguous there.
  std::uint32_t first_line = 0, line_count = 0;
  // Text, Html, CodeSpan: bytes [literal_at, literal_at + literal_size) of Tree::literals.
  std::size_t literal_at = 0, literal_size = 0;
  std::uint32_t detail = kNoDetail;
  int start_line = 0;
  // Block parsing state.
  int fence_length = 0;
  int fence_offset = 0;
  int marker_offset = 0;
  int padding = 0;
  std::uint8_t html_kind = 0;
  char fence_char = 0;
};

struct Tree {
  std::vector<Node> nodes;
  std::vector<ElementDetail> details;
  std::vector<Line> lines;
  std::string literals;

  std::int32_t add(Kind kind) {
    nodes.push_back(Node{});
    nodes.back().kind = kind;
    return static_cast<std::int32_t>(nodes.size() - 1);
  }
  std::uint32_t add_detail(std::int32_t node) {
    details.emplace_back();
    nodes[node].detail = static_cast<std::uint32_t>(details.size() - 1);
    return nodes[node].detail;
  }
  ElementDetail& detail(std::int32_t node) { return details[nodes[node].detail]; }

  std::string_view literal(std::int32_t node) const {
    return std::string_view(literals).substr(nodes[node].literal_at, nodes[node].literal_size);
  }
  // `text` must not point into `literals`.
  void set_literal(std::int32_t node, std::string_view text) {
    nodes[node].literal_at = literals.size();
    nodes[node].literal_size = text.size();
    literals.append(text);
  }
  // Appends a line to `node`, which must be the block that received the last line.
  void push_line(std::int32_t node, Line line) {
    Node& n = nodes[node];
    if (n.line_count == 0) n.first_line = static_cast<std::uint32_t>(lines.size());
    lines.push_back(line);
    ++n.line_count;
  }
  const Line& line(std::int32_t node, std::size_t i) const { return lines[nodes[node].first_line + i]; }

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
