// CommonMark 0.31.2 parser that reports a flat stream of events, each with the byte range in the
// source text that produced it, so that readers can map elements back to exact bytes (line spans
// of sections, the byte of a task checkbox, where a raw HTML comment starts).
//
// Four extensions, each switched on its own:
//   - tables: GitHub-style pipe tables (a header row, a delimiter row, body rows);
//   - task_lists: `[ ]`, `[x]` or `[X]` followed by a space or tab at the start of a list item's
//     first paragraph becomes a TaskMarker event;
//   - heading_attributes: a heading whose text ends with whitespace and a brace block
//     `{#id .class key=value key="a b" key}` loses the block from its title and reports it. A block
//     that does not fit this grammar (or holds a backtick, or whose `{` is escaped) stays title
//     text. Repeated keys are all reported in written order; the reader decides what a repeat means;
//   - metadata_block: a first line that trims to `---`, closed by the first later line that trims
//     to `---` or `...`, is a metadata block; without a closing line there is none.
//
// The parser never fails: every text is a Markdown document. It uses explicit stacks only, so deep
// nesting costs memory in proportion to the input and never native stack. Block quotes and list
// items nest at most 100 levels deep (a list item counts one level, its list none): on a line
// that is already 100 levels deep, further `>` and list markers are paragraph text, so that a
// line of a million markers costs no more than a line of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::source::markdown {

struct MarkdownOptions {
  bool tables = false;
  bool task_lists = false;
  bool heading_attributes = false;
  bool metadata_block = false;
};

enum class Element : std::uint8_t {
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
};

enum class EventKind : std::uint8_t {
  Enter,  // start of `element`
  Exit,   // end of `element`
  Text,   // text with escapes and entities resolved; also the lines of code and metadata blocks
  Code,   // the content of a code span
  SoftBreak,
  HardBreak,
  Html,  // raw HTML: one inline tag, or one line of an HTML block; an inline tag that spans
         // lines holds them without container prefixes and indentation, while its range
         // covers the source bytes from its '<' to its '>'. A line of a code or HTML block
         // that a container prefix ends inside a tab starts with the tab's leftover columns as
         // spaces, and its range starts at that tab.

  TaskMarker,  // `[ ]`, `[x]` or `[X]`; `checked` says which
};

enum class Alignment : std::uint8_t { None, Left, Center, Right };

// What an Enter/Exit event's element carries beyond its kind; the fields that do not apply to the
// element keep their defaults.
struct ElementDetail {
  int level = 0;                          // Heading: 1 to 6
  bool setext = false;                    // Heading
  bool ordered = false;                   // List
  bool tight = true;                      // List
  int start = 1;                          // ordered List
  char marker = 0;                        // List: '-', '+', '*', '.' or ')'
  bool fenced = false;                    // CodeBlock
  std::string info;                       // fenced CodeBlock: the info string, escapes and entities resolved
  std::string destination;                // Link, Image: escapes and entities resolved, not URL-encoded
  std::string title;                      // Link, Image
  Alignment alignment = Alignment::None;  // TableCell
  bool header = false;                    // TableCell in the head row
  std::string id;                         // Heading with attributes: the `#id`, exactly as written
  bool has_id = false;
  std::vector<std::string> classes;                             // Heading
  std::vector<std::pair<std::string, std::string>> attributes;  // Heading: key → value, written order
};

inline constexpr std::uint32_t kNoDetail = 0xFFFFFFFFu;

// 32 bytes. Source offsets are 32-bit: a text is read up to its 4,294,967,295th byte (the readers
// cap a Markdown source at 2 MiB long before that).
struct Event {
  std::string_view text;    // Text, Code, Html; points into ParsedMarkdown::storage
  std::uint32_t begin = 0;  // byte range [begin, end) in the source text
  std::uint32_t end = 0;
  std::uint32_t detail = kNoDetail;  // index into ParsedMarkdown::details for Enter/Exit
  EventKind kind = EventKind::Text;
  Element element = Element::Document;  // Enter, Exit
  bool checked = false;                 // TaskMarker
};

// Move-only: the events' texts point into the blocks of `storage`, which never move.
struct ParsedMarkdown {
  std::vector<Event> events;
  std::vector<ElementDetail> details;
  std::vector<std::unique_ptr<char[]>> storage;

  ParsedMarkdown() = default;
  ParsedMarkdown(ParsedMarkdown&&) = default;
  ParsedMarkdown& operator=(ParsedMarkdown&&) = default;
  ParsedMarkdown(const ParsedMarkdown&) = delete;
  ParsedMarkdown& operator=(const ParsedMarkdown&) = delete;

  const ElementDetail& detail_of(const Event& e) const {
    static const ElementDetail none;
    return e.detail == kNoDetail ? none : details[e.detail];
  }
};

ParsedMarkdown parse_markdown(std::string_view text, const MarkdownOptions& options = {});

}  // namespace kiv::source::markdown
