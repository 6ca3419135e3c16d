/*
 * Pins the parser's event stream on small handwritten inputs: event kinds, decoded text, byte
 * ranges, element details and, where structure matters more than offsets, the rendered HTML. Most
 * tests parse a text, pick events out of the result with the helpers at the top and compare the
 * source bytes under an event's range with a literal. The helpers return pointers into the parsed
 * result, so it has to outlive them. Extensions are tested with their switch on and off, and the
 * later tests feed long or truncated inputs that stress nesting, delimiter matching and reads near
 * the end of the text.
 */
#include "source/markdown/markdown.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "source/markdown/testing/html_renderer.hpp"

namespace md = kiv::source::markdown;
using md::Element;
using md::EventKind;

namespace {

const md::MarkdownOptions kPlain{};
// All four extensions together, for tests whose expectations must hold whichever switches are on
// and for stress inputs that should reach the extension code as well.
const md::MarkdownOptions kAll{
    .tables = true, .task_lists = true, .heading_attributes = true, .metadata_block = true};

// Returns matching events in document order as pointers into `p`. The element is compared for
// Enter events alone, so callers looking for Html, Text, Code or TaskMarker can leave it at its
// default.
std::vector<const md::Event*> find_all(const md::ParsedMarkdown& p, EventKind kind,
                                       Element element = Element::Document) {
  std::vector<const md::Event*> out;
  for (const md::Event& e : p.events)
    if (e.kind == kind && (kind != EventKind::Enter || e.element == element)) out.push_back(&e);
  return out;
}

// Gives null when the element does not occur, which the tests for switched-off extensions use as
// their expected result.
const md::Event* first_enter(const md::ParsedMarkdown& p, Element element) {
  auto all = find_all(p, EventKind::Enter, element);
  return all.empty() ? nullptr : all.front();
}

// The text events between the first Enter of `element` and its Exit, concatenated.
std::string text_inside(const md::ParsedMarkdown& p, Element element) {
  std::string out;
  // Counts open elements of the requested kind and no others, so a nested one of the same kind
  // does not end the collection early, while text inside other elements such as emphasis is still
  // included.
  int depth = 0;
  for (const md::Event& e : p.events) {
    // The outermost Enter sets the depth and skips the rest of the body; otherwise the increment
    // below would count it a second time and its Exit would never bring the depth back to 0.
    if (e.kind == EventKind::Enter && e.element == element && depth == 0) {
      depth = 1;
      continue;
    }
    if (depth == 0) continue;
    if (e.kind == EventKind::Enter && e.element == element) ++depth;
    // The depth drops only after kind and element have matched, because && evaluates from left to
    // right; exits of other elements leave it alone.
    if (e.kind == EventKind::Exit && e.element == element && --depth == 0) break;
    // Code span content counts as text, but line breaks are separate events and add nothing, so
    // words on two lines come out joined.
    if (e.kind == EventKind::Text || e.kind == EventKind::Code) out += e.text;
  }
  return out;
}

// The source bytes under an event's range. They can differ from the event's text, for instance
// where a tab was expanded to spaces, which is why the tests compare the two separately.
std::string spelled(std::string_view text, const md::Event& e) {
  return std::string(text.substr(e.begin, e.end - e.begin));
}

}  // namespace

// The `--` inside the quoted value must not end the comment. The range starts at byte 2, after `x`
// and the space, and covers the comment through `-->`.
TEST(Markdown, HtmlCommentWithDoubleHyphenIsOneRawHtmlEventAtItsByte) {
  std::string_view text = "x <!-- kiv:x=\"a--b\" --> y";
  auto parsed = md::parse_markdown(text);
  auto html = find_all(parsed, EventKind::Html);
  ASSERT_EQ(html.size(), 1u);
  EXPECT_EQ(html[0]->begin, 2u);
  EXPECT_EQ(html[0]->text, "<!-- kiv:x=\"a--b\" -->");
  EXPECT_EQ(spelled(text, *html[0]), html[0]->text);
}

// A block of raw HTML gives one event per line, and the line ending is in neither range: `<!-- a`
// takes bytes 0 to 5, the newline is byte 6, and the second line starts at 7.
TEST(Markdown, HtmlBlockReportsEachLineWithItsRange) {
  std::string_view text = "<!-- a\nb -->\n\npara";
  auto parsed = md::parse_markdown(text);
  auto lines = find_all(parsed, EventKind::Html);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(spelled(text, *lines[0]), "<!-- a");
  EXPECT_EQ(spelled(text, *lines[1]), "b -->");
  EXPECT_EQ(lines[1]->begin, 7u);
}

// A tab that a container prefix only partly consumes leaves spaces in the line's text; the line's
// range then starts at that tab, so that the range holds every byte the text stands for.
TEST(Markdown, LinesLedByALeftoverTabHoldTheTabInTheirRange) {
  struct Case {
    std::string_view text;
    EventKind kind;
    std::string_view last_line;     // the text of the block's last line event
    std::string_view last_spelled;  // its range's bytes
  };
  // In the first row the list item needs two columns and the tab supplies four, so two are left as
  // spaces. In the fourth, item and indented code need six columns: the first tab gives four, the
  // second gives two and keeps two as spaces, so the range starts at the second tab.
  const Case cases[] = {
      {"- <td\n\t- <td", EventKind::Html, "  - <td", "\t- <td"},
      {"- <!e\n\t-", EventKind::Html, "  -", "\t-"},
      {"- <div>\n \tx", EventKind::Html, "  x", "\tx"},          // the prefix takes the space and a column
      {"- a\n\n\t\tcode", EventKind::Text, "  code", "\tcode"},  // the second tab
      {"> ```\n>\tfenced", EventKind::Text, "  fenced", "\tfenced"},
  };
  for (const Case& c : cases) {
    auto parsed = md::parse_markdown(c.text);
    // Ends up at the final event of the wanted kind; the lines before it merely set up the
    // container or block.
    const md::Event* last = nullptr;
    for (const md::Event& e : parsed.events)
      if (e.kind == c.kind) last = &e;
    ASSERT_NE(last, nullptr) << c.text;
    EXPECT_EQ(last->text, c.last_line) << c.text;
    EXPECT_EQ(spelled(c.text, *last), c.last_spelled) << c.text;
  }
}

TEST(Markdown, HeadingAttributesEndTheTitleOnlyWithTheirSwitch) {
  std::string_view text = "# Goals {#g1 status=ready owner}";
  auto on = md::parse_markdown(text, {.heading_attributes = true});
  const md::Event* h = first_enter(on, Element::Heading);
  ASSERT_NE(h, nullptr);
  const md::ElementDetail& d = on.detail_of(*h);
  EXPECT_TRUE(d.has_id);
  EXPECT_EQ(d.id, "g1");
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  // Attributes keep their source order, and a bare word such as `owner` is reported with an empty
  // value.
  EXPECT_EQ(d.attributes, (Attrs{{"status", "ready"}, {"owner", ""}}));
  EXPECT_EQ(text_inside(on, Element::Heading), "Goals");
  EXPECT_EQ(h->begin, 0u);
  // The heading's range still covers the attribute block, although its title text stops before it.
  EXPECT_EQ(h->end, text.size());

  auto off = md::parse_markdown(text);
  EXPECT_EQ(text_inside(off, Element::Heading), "Goals {#g1 status=ready owner}");
  EXPECT_FALSE(off.detail_of(*first_enter(off, Element::Heading)).has_id);
}

TEST(Markdown, HeadingAttributeBlockGrammar) {
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    std::string title;
    std::string id;  // empty: none
    std::vector<std::string> classes;
    Attrs attributes;
  };
  // Each row is a heading with the title, id, classes and attributes expected from it. Where the
  // braces are not accepted as attributes, the title keeps them and the other columns stay empty.
  const Case cases[] = {
      {"# A {.x .y k=\"a b\"}", "A", "", {"x", "y"}, {{"k", "a b"}}},
      {"# A {k=1 k=2}", "A", "", {}, {{"k", "1"}, {"k", "2"}}},  // repeats are reported, the reader decides
      {"A {#s}\n===", "A", "s", {}, {}},                         // setext headings too
      {"## A {#x} ##", "A", "x", {}, {}},                        // closing hashes go first
      {"# A \\{#x}", "A {#x}", "", {}, {}},                      // escaped brace stays text
      {"# A {`#x`}", "A {#x}", "", {}, {}},                      // code spans never hold attributes
      {"# A{#x}", "A{#x}", "", {}, {}},                          // needs white space before the brace
      {"# A {#x y=\"open}", "A {#x y=&quot;open}", "", {}, {}},  // does not fit: stays title text
      {"# A {}", "A {}", "", {}, {}},
      {"# {#only}", "{#only}", "", {}, {}},
  };
  for (const Case& c : cases) {
    auto parsed = md::parse_markdown(c.text, {.heading_attributes = true});
    const md::Event* h = first_enter(parsed, Element::Heading);
    ASSERT_NE(h, nullptr) << c.text;
    const md::ElementDetail& d = parsed.detail_of(*h);
    std::string title = text_inside(parsed, Element::Heading);
    // The table writes a double quote in a title as an entity, so the parsed title is put in the
    // same form first. Searching from the start again still terminates, because the replacement
    // contains no double quote.
    for (std::size_t at = title.find('"'); at != std::string::npos; at = title.find('"'))
      title.replace(at, 1, "&quot;");
    EXPECT_EQ(title, c.title) << c.text;
    // A heading without an id compares as the empty string that stands for none in the table.
    EXPECT_EQ(d.has_id ? d.id : "", c.id) << c.text;
    EXPECT_EQ(d.classes, c.classes) << c.text;
    EXPECT_EQ(d.attributes, c.attributes) << c.text;
  }
}

TEST(Markdown, MetadataBlockOnlyAtTheStartAndOnlyWithItsSwitch) {
  std::string_view text = "---\nid: x\n---\n# T";
  auto on = md::parse_markdown(text, {.metadata_block = true});
  // The document's own Enter is event 0, so a metadata block that opens the text has to be event
  // 1.
  ASSERT_GE(on.events.size(), 2u);
  EXPECT_EQ(on.events[1].kind, EventKind::Enter);
  EXPECT_EQ(on.events[1].element, Element::MetadataBlock);
  // The range ends with the closing fence and leaves out its newline: 4 bytes for the first line,
  // 6 for `id: x`, then 3 hyphens make 13, and the heading starts at 14.
  EXPECT_EQ(on.events[1].end, 13u);
  EXPECT_EQ(text_inside(on, Element::MetadataBlock), "id: x");
  const md::Event* h = first_enter(on, Element::Heading);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->begin, 14u);

  auto off = md::parse_markdown(text);
  EXPECT_EQ(first_enter(off, Element::MetadataBlock), nullptr);

  struct Case {
    std::string text;
    bool metadata;
  };
  // The first row closes with `...` instead of hyphens, and the second has white space around both
  // fences. Four hyphens do not count as a fence, and an unclosed block is not metadata at all.
  const Case cases[] = {
      {"---\na: 1\n...\nbody", true}, {" --- \na: 1\n ---\n", true}, {"---\na: 1\n", false},  // never closed
      {"\n---\na: 1\n---\n", false},  // not on the first line
      {"----\na: 1\n----\n", false},
  };
  for (const Case& c : cases) {
    auto parsed = md::parse_markdown(c.text, {.metadata_block = true});
    EXPECT_EQ(first_enter(parsed, Element::MetadataBlock) != nullptr, c.metadata) << c.text;
  }
}

TEST(Markdown, TableOnlyWithItsSwitch) {
  std::string_view text = "| t |\n|---|\n| a |";
  auto on = md::parse_markdown(text, {.tables = true});
  const md::Event* table = first_enter(on, Element::Table);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->begin, 0u);
  EXPECT_EQ(table->end, text.size());
  const md::Event* row = first_enter(on, Element::TableRow);
  ASSERT_NE(row, nullptr);
  // The header row is not reported as a TableRow, so the first one found is the body row: header
  // and delimiter lines take 6 bytes each, which puts it at 12.
  EXPECT_EQ(row->begin, 12u);
  auto cells = find_all(on, EventKind::Enter, Element::TableCell);
  // Header and body cells share one element kind, hence two cells here. Their ranges leave out the
  // pipes and the padding spaces.
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(spelled(text, *cells[0]), "t");
  EXPECT_EQ(spelled(text, *cells[1]), "a");
  EXPECT_EQ(first_enter(md::parse_markdown(text), Element::Table), nullptr);
}

TEST(Markdown, TableRowsAndCells) {
  struct Case {
    std::string text;
    std::string html;
  };
  // In the first row `c` has no pipe and is still a table row, and its missing second cell is
  // filled in as an empty one with that column's alignment. Tables without body rows render
  // without a tbody.
  const Case cases[] = {
      {"a | b\n:-|-:\nc",
       "<table>\n<thead>\n<tr>\n<th align=\"left\">a</th>\n<th "
       "align=\"right\">b</th>\n</tr>\n</thead>\n<tbody>\n"
       "<tr>\n<td align=\"left\">c</td>\n<td align=\"right\"></td>\n</tr>\n</tbody>\n</table>\n"},
      {"|a|\n|:-:|\n|x|y|\n\nafter",  // extra cells are dropped; a blank line ends the table
       "<table>\n<thead>\n<tr>\n<th align=\"center\">a</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
       "<td align=\"center\">x</td>\n</tr>\n</tbody>\n</table>\n<p>after</p>\n"},
      {"|a|\n|-|\n|`x\\|y`|",  // an escaped pipe is a pipe, even in code
       "<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td><code>x|y</code></td>\n</"
       "tr>\n"
       "</tbody>\n</table>\n"},
      {"para\n|a|b|\n|-|-|",  // the header row is the paragraph's last line
       "<p>para</p>\n<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n</table>\n"},
      {"|a|b|\n|-|\n", "<p>|a|b|\n|-|</p>\n"},  // cell counts differ: no table
      {"|a|\n|-|\n> q",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n</table>\n<blockquote>\n<p>q</p>\n</"
       "blockquote>\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(md::testing::render_html(md::parse_markdown(c.text, {.tables = true})), c.html) << c.text;
}

TEST(Markdown, TaskMarkerOnlyWithItsSwitch) {
  std::string_view text = "- [x] a";
  auto on = md::parse_markdown(text, {.task_lists = true});
  auto markers = find_all(on, EventKind::TaskMarker);
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_TRUE(markers[0]->checked);
  EXPECT_EQ(markers[0]->begin, 2u);
  EXPECT_EQ(spelled(text, *markers[0]), "[x]");
  EXPECT_TRUE(find_all(md::parse_markdown(text), EventKind::TaskMarker).empty());

  // Rows without a marker leave the offset at its default, which is not looked at for them.
  struct Case {
    std::string text;
    std::optional<bool> checked;  // none: no marker
    std::size_t at = 0;
  };
  // White space has to follow the closing bracket, so `- [x]a` and `- [x]` give no marker. The
  // offset is the bracket's byte in the whole text: in `> - [ ] a` the two prefixes take 4 bytes.
  const Case cases[] = {
      {"- [ ] a", false, 2},
      {"1. [X] a", true, 3},
      {"> - [ ] a", false, 4},
      {"- [x]a", std::nullopt},
      {"- [x]", std::nullopt},
      {"- [ ] ", false, 2},              // the trailing space is the white space after the marker
      {"[x] a", std::nullopt},           // not in a list item
      {"- a\n\n  [x] b", std::nullopt},  // not the item's first paragraph
      {"- [y] a", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = md::parse_markdown(c.text, {.task_lists = true});
    auto m = find_all(parsed, EventKind::TaskMarker);
    // Tests whether the row expects a marker, not whether the box is ticked: an optional holding
    // false counts as set, so unticked rows go on to the checks below.
    if (!c.checked) {
      EXPECT_TRUE(m.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(m.size(), 1u) << c.text;
    EXPECT_EQ(m[0]->checked, *c.checked) << c.text;
    EXPECT_EQ(m[0]->begin, c.at) << c.text;
  }
}

TEST(Markdown, ElementRangesSpellTheirSource) {
  struct Case {
    std::string text;
    Element element;
    std::string spelled;
  };
  // Block ranges leave out the line ending after their last line, CRLF included, and trailing
  // blank lines. The indented code block starts after its first line's indent but keeps the indent
  // of later lines, and the paragraph after a link definition starts at its own text.
  const Case cases[] = {
      {"a *b* c", Element::Emphasis, "*b*"},
      {"a ***b** c*", Element::Strong, "**b**"},
      {"x [l](/u \"t\") y", Element::Link, "[l](/u \"t\")"},
      {"x ![i][r]\n\n[r]: /u", Element::Image, "![i][r]"},
      {"x `` a ` b `` y", Element::CodeSpan, "`` a ` b ``"},
      {"> q\nlazy", Element::BlockQuote, "> q\nlazy"},
      {"- a\n\n  b\n\nc", Element::Item, "- a\n\n  b"},
      {"x\r\n# H #\r\ny", Element::Heading, "# H #"},
      {"T\r\n--\r\n", Element::Heading, "T\r\n--"},
      {"[r]: /u\npara\n", Element::Paragraph, "para"},
      {"```js\ncode\n```\nafter", Element::CodeBlock, "```js\ncode\n```"},
      {"    a\n    b\n\n\nc", Element::CodeBlock, "a\n    b"},
      {"<https://x.y/z>", Element::Link, "<https://x.y/z>"},
  };
  for (const Case& c : cases) {
    auto parsed = md::parse_markdown(c.text, kAll);
    const md::Event* e = first_enter(parsed, c.element);
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_EQ(spelled(c.text, *e), c.spelled) << c.text;
  }
}

TEST(Markdown, InlineRangesMapThroughContainerPrefixes) {
  // Continuation lines of a quoted list item keep their own prefixes; text ranges skip them.
  std::string_view text = "> - one *two\n>   three* four";
  auto parsed = md::parse_markdown(text);
  const md::Event* em = first_enter(parsed, Element::Emphasis);
  ASSERT_NE(em, nullptr);
  // An element that spans lines has one unbroken range, so the `>` and the indent of the second
  // line lie inside the emphasis although they belong to the containers.
  EXPECT_EQ(spelled(text, *em), "*two\n>   three*");
  std::vector<std::string> texts;
  for (const md::Event& e : parsed.events)
    if (e.kind == EventKind::Text) {
      // With no escapes or entities in this input, each text event must equal its source bytes
      // exactly, which would fail if a container prefix slipped into a range.
      EXPECT_EQ(spelled(text, e), e.text);
      texts.emplace_back(e.text);
    }
  // The emphasis marks and the line break split the text into four pieces; the break itself is not
  // part of any of them.
  EXPECT_EQ(texts, (std::vector<std::string>{"one ", "two", "three", " four"}));
  auto code = md::parse_markdown("`a&amp;b`");
  auto spans = find_all(code, EventKind::Code);
  ASSERT_EQ(spans.size(), 1u);
  // Entities are not decoded inside code, so the text stays as written, and it starts at byte 1,
  // after the backtick.
  EXPECT_EQ(spans[0]->text, "a&amp;b");
  EXPECT_EQ(spans[0]->begin, 1u);
  auto escaped = md::parse_markdown("a\\*b &copy; c");
  std::string joined;
  for (const md::Event& e : escaped.events)
    if (e.kind == EventKind::Text) joined += e.text;
  EXPECT_EQ(joined, "a*b \xC2\xA9 c");
}

// The point is that parsing finishes with the document closed; the content is not checked.
// Recursion per nesting level could overflow the stack on these inputs, and rescanning the rest of
// the text at each opener would make the run time grow quadratically.
TEST(Markdown, DeepNestingAndHostileRunsNeedNoNativeStack) {
  const std::size_t n = 200000;
  const std::string shapes[] = {
      std::string(n, '>') + " a",
      [&] {
        std::string s;
        // Each line is indented two columns more than the last and so asks for a list one level
        // deeper, 300 in all, well beyond the nesting cap of 100.
        for (std::size_t i = 0; i < 300; ++i) s += std::string(i * 2, ' ') + "- a\n";
        return s;
      }(),
      std::string(n, '['),
      std::string(n, '*') + "a",
      [&] {
        std::string s;
        // `*` and `_` openers alternate and nothing ever closes them, so the list of pending
        // delimiters keeps growing.
        for (std::size_t i = 0; i < n / 4; ++i) s += "*a_ ";
        return s;
      }(),
      [&] {
        std::string s;
        // No `-->` follows any of these 25000 comment openers, so looking for the end from each
        // one anew would walk the remaining text every time.
        for (std::size_t i = 0; i < n / 8; ++i) s += "<!-- a ";
        return s;
      }(),
      [&] {
        std::string s;
        // Runs of 1 to 599 backticks, each length used once, so no run finds a closer of its own
        // length and all of them stay text.
        for (std::size_t i = 1; i < 600; ++i) s += std::string(i, '`') + "a";
        return s;
      }(),
  };
  for (const std::string& s : shapes) {
    auto parsed = md::parse_markdown(s, kAll);
    ASSERT_FALSE(parsed.events.empty());
    EXPECT_EQ(parsed.events.back().kind, EventKind::Exit);
    EXPECT_EQ(parsed.events.back().element, Element::Document);
  }
}

TEST(Markdown, BlockQuotesAndListItemsNestAtMostAHundredLevels) {
  auto repeat = [](std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  // Expected number of block quotes and list items, and the text of the single paragraph inside
  // them.
  struct Case {
    std::string text;
    std::size_t quotes, items;
    std::string paragraph;
  };
  // Quotes and items share one cap: 51 repeats of `> 1. ` ask for 102 levels, 50 of each kind are
  // opened, and the last `> 1. ` is paragraph text. Likewise 103 quote marks open 100 quotes and
  // leave `>>>` in front of the `a`.
  const Case cases[] = {
      {repeat(">", 100) + " a", 100, 0, "a"},
      {repeat(">", 103) + " a", 100, 0, ">>> a"},
      {repeat("- ", 100) + "a", 0, 100, "a"},
      {repeat("- ", 101) + "a", 0, 100, "- a"},
      {repeat("> 1. ", 51) + "a", 50, 50, "> 1. a"},
      // A later line continues the containers it can and is text from the cap on.
      {repeat(">", 100) + " a\n" + repeat(">", 102) + " b", 100, 0, "a\n>> b"},
  };
  for (const Case& c : cases) {
    // Labels a failure with the start of the input, which is enough to tell the rows apart without
    // printing hundreds of markers.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto parsed = md::parse_markdown(c.text, kAll);
    EXPECT_EQ(find_all(parsed, EventKind::Enter, Element::BlockQuote).size(), c.quotes);
    EXPECT_EQ(find_all(parsed, EventKind::Enter, Element::Item).size(), c.items);
    ASSERT_EQ(find_all(parsed, EventKind::Enter, Element::Paragraph).size(), 1u);
    std::string text;
    for (const md::Event& e : parsed.events) {
      if (e.kind == EventKind::Text) text += e.text;
      // Stands in for the line break, which is an event of its own, so that the two-line row can
      // be compared as one string.
      if (e.kind == EventKind::SoftBreak) text += '\n';
    }
    EXPECT_EQ(text, c.paragraph);
  }
}

TEST(Markdown, TextsEndingInsideAConstructAreReadWithinTheirBytes) {
  // Each text sits in a buffer of exactly its size, so a read past its end is a sanitizer fault.
  const char* tails[] = {"<",      "a\n<", "> <",    "- <", "&",     "&#",  "&#x",  "`",         "\\",
                         "[",      "![",   "<!",     "<!-", "<?",    "<a",  "</",   "<a b=",     "*",
                         "_",      "|",    "#",      "```", "~~~",   "1.",  "-",    "---",       "[a]:",
                         "[a]: <", "[a](", "<http:", "<a@", "# a {", "- [", "- [x", "| a |\n|-", "---\n"};
  for (const char* tail : tails) {
    std::size_t n = std::strlen(tail);
    // The terminating zero of the literal is left out of the copy, so the parser cannot stop on it
    // by luck; the byte after the last one lies outside the allocation.
    std::unique_ptr<char[]> exact(new char[n]);
    std::memcpy(exact.get(), tail, n);
    auto parsed = md::parse_markdown(std::string_view(exact.get(), n), kAll);
    // Even a single character has to give at least the document's Enter and Exit.
    ASSERT_GE(parsed.events.size(), 2u) << tail;
    EXPECT_EQ(parsed.events.back().element, Element::Document) << tail;
    for (const md::Event& e : parsed.events) EXPECT_LE(e.end, n) << tail;
  }
}

// A destination that fails for too many `(` leaves a stretch that later destinations starting
// inside it fail on without walking it again; one that starts with few enough left still parses.
TEST(Markdown, DestinationsInsideAStretchOfOpenParenthesesKeepTheNestingCap) {
  struct Case {
    int second_depth;
    bool linked;
  };
  // The cap is 32 nested parentheses: 31 and 32 still make a link, and 33 does not.
  for (Case c : {Case{31, true}, Case{32, true}, Case{33, false}}) {
    // The second destination balances its own parentheses, so its depth alone decides whether it
    // parses.
    std::string dest = std::string(static_cast<std::size_t>(c.second_depth), '(') + "x" +
                       std::string(static_cast<std::size_t>(c.second_depth), ')');
    // The first link opens 33 parentheses and goes past the cap, so `[a]` never becomes a link.
    // The destination of `[b]` starts inside the stretch that failed and must be judged by its own
    // depth, not by that failure.
    std::string text = "[a](" + std::string(33, '(') + "[b](" + dest + ")\n";
    md::ParsedMarkdown parsed = md::parse_markdown(text);
    auto links = find_all(parsed, EventKind::Enter, Element::Link);
    ASSERT_EQ(links.size(), c.linked ? 1u : 0u) << c.second_depth;
    if (c.linked) {
      EXPECT_EQ(parsed.detail_of(*links.front()).destination, dest);
      EXPECT_EQ(spelled(text, *links.front()), "[b](" + dest + ")");
    }
  }
}

// Definitions spread over paragraphs and containers, in numbers that regrow the label index: the
// first definition of a label holds whatever its case, and every reference finds its own.
TEST(Markdown, ManyReferenceDefinitionsKeepTheFirstOfEachLabel) {
  std::string text;
  for (int paragraph = 0; paragraph < 3; ++paragraph) {
    // The paragraphs interleave their labels: the first defines L0, L3 and so on to L897, the
    // second L1 to L898, the third L2 to L899. That makes 900 distinct labels, and each
    // destination names the paragraph and index that defined it.
    for (int i = 0; i < 300; ++i) text += fmt::format("[L{}]: /p{}/{}\n", i * 3 + paragraph, paragraph, i);
    // After the second paragraph a block quote defines l0 and L1 again. Both are taken by then, so
    // `/late` must not turn up in any link.
    text += paragraph == 1 ? "\n> [l0]: /late\n> [L1]: /late\n\n" : "\n";
  }
  // `[l0]` finds `[L0]` despite the different case, and `[nothing]` has no definition and stays
  // text, so four links are expected. L899 is 299 * 3 + 2, hence `/p2/299`.
  text += "[l0] [L1] [l899] [L2] [nothing]\n";
  md::ParsedMarkdown parsed = md::parse_markdown(text);
  auto links = find_all(parsed, EventKind::Enter, Element::Link);
  ASSERT_EQ(links.size(), 4u);
  EXPECT_EQ(parsed.detail_of(*links[0]).destination, "/p0/0");
  EXPECT_EQ(parsed.detail_of(*links[1]).destination, "/p1/0");
  EXPECT_EQ(parsed.detail_of(*links[2]).destination, "/p2/299");
  EXPECT_EQ(parsed.detail_of(*links[3]).destination, "/p2/0");
}

// Runs of delimiters that never match, and runs of link openers, stay one text event however
// long; a match far into such a run still cuts exactly its characters out.
TEST(Markdown, UnmatchedRunsStayOneTextAndLateMatchesCutTheirCharacters) {
  std::string stars;
  // Each star has a space or the line start before it and a letter after it, so it can open
  // emphasis but never close it.
  for (int i = 0; i < 2000; ++i) stars += "*a ";
  md::ParsedMarkdown plain = md::parse_markdown(stars + "[[[[");
  auto texts = find_all(plain, EventKind::Text);
  ASSERT_EQ(texts.size(), 1u);
  // Taking off the last space and adding it back yields the input itself: one event has to hold
  // all 6000 bytes of stars and words plus the four brackets.
  EXPECT_EQ(texts.front()->text, stars.substr(0, stars.size() - 1) + " [[[[");
  // The star after `b` closes the nearest opener, the last of the 2000, and of the two brackets
  // the inner one opens the link while the outer one stays text.
  std::string late = stars + "b* [[x](u)";
  md::ParsedMarkdown parsed = md::parse_markdown(late);
  const md::Event* em = first_enter(parsed, Element::Emphasis);
  ASSERT_NE(em, nullptr);
  EXPECT_EQ(spelled(late, *em), "*a b*");
  EXPECT_EQ(text_inside(parsed, Element::Emphasis), "a b");
  const md::Event* link = first_enter(parsed, Element::Link);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(spelled(late, *link), "[x](u)");
  // Dropping the last three bytes of the run removes the one `*a ` that became emphasis; the other
  // 1999 must come out unchanged.
  EXPECT_EQ(md::testing::render_html(parsed),
            "<p>" + stars.substr(0, stars.size() - 3) + "<em>a b</em> [<a href=\"u\">x</a></p>\n");
}

// A link's close pairs only the delimiters inside its text; those before its opener wait for the
// end of the paragraph, however many links came in between.
TEST(Markdown, EmphasisAroundLinksPairsOnlyOnItsOwnSideOfEachLink) {
  const std::string link = "<a href=\"b\">a</a>";
  struct Case {
    std::string text;
    std::string html;
  };
  // In `*[a*](b)` the inner star has no partner inside the link, and by the time the outer one is
  // paired it is out of reach, so both stay text. In the last row the first two stars pair around
  // the first link and the third is left over.
  const Case cases[] = {
      {"*[a](b)*", "<p><em>" + link + "</em></p>\n"},
      {"**[a](b)", "<p>**" + link + "</p>\n"},
      {"*[*a*](b)*", "<p><em><a href=\"b\"><em>a</em></a></em></p>\n"},
      {"[*a](b)*", "<p><a href=\"b\">*a</a>*</p>\n"},
      {"*[a*](b)", "<p>*<a href=\"b\">a*</a></p>\n"},
      {"*x [a](b) y*", "<p><em>x " + link + " y</em></p>\n"},
      {"*[a](b)*[a](b)*[a](b)", "<p><em>" + link + "</em>" + link + "*" + link + "</p>\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(md::testing::render_html(md::parse_markdown(c.text)), c.html) << c.text;

  // Thousands of links in one paragraph, each after an opener that only the end pairs.
  std::string many, expected = "<p>";
  // A star between `)` and `[` can both open and close. Stars 1 and 2 pair, then 3 and 4, and so
  // on, so 2001 stars make 1000 pairs and leave the last one as text before the final link.
  for (int i = 0; i < 2001; ++i) many += "*[a](b)";
  for (int i = 0; i < 1000; ++i) expected += "<em>" + link + "</em>" + link;
  expected += "*" + link + "</p>\n";
  const std::string html = md::testing::render_html(md::parse_markdown(many));
  // Finds the first differing byte, so that a failure prints a short stretch from there instead of
  // two very long strings. Passing both ends keeps the comparison in bounds when the lengths
  // differ.
  const auto differ = std::mismatch(html.begin(), html.end(), expected.begin(), expected.end());
  EXPECT_TRUE(html == expected) << "differs from byte " << (differ.first - html.begin()) << ": "
                                << std::string(differ.first, html.end()).substr(0, 80);
}
