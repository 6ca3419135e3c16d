// The block pass (container and leaf blocks, line by line, with explicit continuation checks), the
// hand-off of leaf text to the inline pass, and the walk that flattens the tree into events.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "source/markdown/inline_parser.hpp"
#include "source/markdown/markdown.hpp"
#include "source/markdown/syntax_scan.hpp"
#include "source/markdown/syntax_tree.hpp"

namespace kiv::source::markdown {

namespace {

using detail::Kind;
using detail::Line;
using detail::Node;
using detail::Piece;
using detail::Tree;

// Measured in columns, not bytes, so a single tab at column 0 is already enough.
constexpr int kCodeIndent = 4;
// Block quotes and list items nest at most this deep; further markers are paragraph text.
constexpr int kMaxContainerDepth = 100;

// What an open block says about the next line. Matched means the block goes on and its prefix has
// been consumed; Failed means the line belongs at most to its parent; LineDone means the line was
// a closing fence, the block is already finalized and nothing of the line is left to place.
enum class Continue { Matched, Failed, LineDone };

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An empty string counts as blank, which the fence and setext checks use to accept a line with
// nothing after the marker run.
bool is_blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

// Wants three or more of one mark, with spaces and tabs allowed between them: `- - -` passes,
// `**-` fails on the mixed mark and `--` on the count.
bool is_thematic_break(std::string_view s) {
  char mark = 0;
  int count = 0;
  for (char c : s) {
    if (c == ' ' || c == '\t') continue;
    if (c != '*' && c != '-' && c != '_') return false;
    if (mark != 0 && c != mark) return false;
    mark = c;
    ++count;
  }
  return count >= 3;
}

// Splits a table row into cell ranges (relative to `row`), honouring `\|`.
std::vector<std::pair<std::size_t, std::size_t>> split_row(std::string_view row) {
  // For `| a | b |` the outer pipes are cut off first, leaving bytes 1 to 8, and the result is
  // (2,3) and (6,7). The loop runs up to and including `e` so that the last cell is emitted
  // without a closing pipe. An empty row therefore still yields one empty cell, never an empty
  // list.
  std::vector<std::pair<std::size_t, std::size_t>> cells;
  std::size_t b = 0, e = row.size();
  while (b < e && scan::is_space_or_tab(row[b])) ++b;
  while (e > b && scan::is_space_or_tab(row[e - 1])) --e;
  if (b < e && row[b] == '|') ++b;
  if (e > b && row[e - 1] == '|' && !(e - 1 > b && row[e - 2] == '\\')) --e;
  std::size_t cell = b;
  for (std::size_t i = b; i <= e; ++i) {
    if (i == e || (row[i] == '|' && !(i > b && row[i - 1] == '\\'))) {
      std::size_t cb = cell, ce = i;
      while (cb < ce && scan::is_space_or_tab(row[cb])) ++cb;
      while (ce > cb && scan::is_space_or_tab(row[ce - 1])) --ce;
      cells.emplace_back(cb, ce);
      cell = i + 1;
    }
  }
  return cells;
}

bool has_unescaped_pipe(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '|' && !(i > 0 && s[i - 1] == '\\')) return true;
  return false;
}

// The alignments of a delimiter row, or nothing when `row` is not one.
bool parse_delimiter_row(std::string_view row, std::vector<Alignment>& out) {
  // A row with neither a pipe nor a colon, such as `---`, must stay available as a setext
  // underline or a thematic break.
  if (!has_unescaped_pipe(row) && row.find(':') == std::string_view::npos) return false;
  out.clear();
  for (auto [b, e] : split_row(row)) {
    std::string_view cell = row.substr(b, e - b);
    if (cell.empty()) return false;
    bool left = cell.front() == ':';
    bool right = cell.back() == ':';
    // For `:-:` the first colon goes here and the last one below, leaving `-` and a centred
    // column. A lone `:` leaves nothing and is refused, since at least one dash is needed.
    std::string_view dashes = cell.substr(left ? 1 : 0);
    if (right && !dashes.empty()) dashes.remove_suffix(1);
    if (dashes.empty() || dashes.find_first_not_of('-') != std::string_view::npos) return false;
    out.push_back(left && right ? Alignment::Center
                  : left        ? Alignment::Left
                  : right       ? Alignment::Right
                                : Alignment::None);
  }
  return !out.empty();
}

// Removes the first `n` bytes of a leaf's text, keeping the map to source bytes right.
void drop_front(std::string& subject, std::vector<Piece>& pieces, std::size_t n) {
  if (n == 0) return;
  subject.erase(0, n);
  std::size_t kept = 0;
  for (std::size_t j = 0; j < pieces.size(); ++j) {
    // A piece whose successor starts at or before `n` describes only removed bytes. The last piece
    // has no successor and is always kept, so a non-empty map never becomes empty.
    if (j + 1 < pieces.size() && pieces[j + 1].at <= n) continue;
    Piece p = pieces[j];
    if (p.at < n) {
      // With pieces at 0 (source 10) and 5 (source 20) and `n` = 7, the first goes and the second
      // becomes at 0, source 22. A fixed piece maps all its bytes to one source position, so its
      // source must not move.
      if (!p.fixed) p.source += n - p.at;
      p.at = 0;
    } else {
      p.at -= n;
    }
    // Compacts in place; `kept` never passes `j`, so no piece is overwritten before it has been
    // read.
    pieces[kept++] = p;
  }
  pieces.resize(kept);
}

// The blocks that hold the events' texts. A text is written at the end of the last block; when
// that block has no room left, a larger one starts and the text written so far moves along, so
// that every text stays in one piece and no written block ever moves.
class EventTextBlocks {
 public:
  // Nothing is allocated here. Both pointers start as null, so the first text that is not empty
  // finds no room and creates the first block.
  EventTextBlocks(std::vector<std::unique_ptr<char[]>>& blocks, std::size_t first_size)
      : blocks_(blocks), next_size_(first_size) {}

  const char* end() const { return end_; }

  // Appends `s` to the text that starts at `start` and ends at `end()` (a new text passes
  // `end()`), U+0000 replaced; returns where that text starts now.
  const char* append(const char* start, std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+0000 is never passed on
    std::size_t nuls = static_cast<std::size_t>(std::count(s.begin(), s.end(), '\0'));
    // Each U+0000 grows from one byte to three, so `a`, U+0000, `b` needs 3 + 2 = 5 bytes. The
    // full need is known before writing, so the copy loops need no bounds checks.
    std::size_t need = s.size() + nuls * (kReplacement.size() - 1);
    if (static_cast<std::size_t>(limit_ - end_) < need) {
      std::size_t kept = static_cast<std::size_t>(end_ - start);
      // Takes the larger of the moved text plus the new bytes and the planned size, so one very
      // long text still fits in a single block. Doubling the next size keeps the number of blocks
      // small.
      std::size_t size = std::max(kept + need, next_size_);
      next_size_ = size * 2;
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      char* block = blocks_.back().get();
      if (kept > 0) std::memcpy(block, start, kept);
      // The caller must use the returned start from now on, because its text has moved to the new
      // block. The old block stays in `blocks_`, so views of earlier texts remain valid.
      start = block;
      end_ = block + kept;
      limit_ = block + size;
    }
    if (nuls == 0) {
      // An empty view may carry a null pointer, and `end_` is null before the first block; memcpy
      // must get neither, even for zero bytes.
      if (!s.empty()) std::memcpy(end_, s.data(), s.size());
      end_ += s.size();
      return start;
    }
    for (char c : s) {
      if (c != '\0') {
        *end_++ = c;
        continue;
      }
      std::memcpy(end_, kReplacement.data(), kReplacement.size());
      end_ += kReplacement.size();
    }
    return start;
  }

  // A count of zero leaves `start` as it is, so callers can pass a line's `spaces` without testing
  // it.
  const char* append_spaces(const char* start, std::size_t count) {
    static constexpr std::string_view kSpaces = "    ";
    while (count > 0) {
      std::size_t n = std::min(count, kSpaces.size());
      start = append(start, kSpaces.substr(0, n));
      count -= n;
    }
    return start;
  }

 private:
  std::vector<std::unique_ptr<char[]>>& blocks_;
  std::size_t next_size_;
  char* end_ = nullptr;
  char* limit_ = nullptr;
};

// Builds a tree of blocks line by line, then walks it to produce events. For every line
// incorporate_line() matches the blocks still open, lets try_starts() open new ones and stores the
// remaining text in the tip; finalize() completes a block when it closes. Inline text is parsed
// only during the final walk. An instance serves for one run(), which moves its results out.
class BlockParser {
 public:
  // Members are initialised in declaration order, so `tree_` and `refs_` must stay declared ahead
  // of `inlines_`, which is handed both.
  BlockParser(std::string_view text, const MarkdownOptions& options)
      : text_(text), options_(options), inlines_(tree_.details, refs_) {}

  ParsedMarkdown run();

 private:
  // Treat the reference as short-lived: adding nodes can move them, which is why code that follows
  // such a step looks the node up again.
  Node& node(std::int32_t i) { return tree_.nodes[i]; }
  // A block's lines are one unbroken run in `tree_.lines`. The span is good only until another
  // line is stored.
  std::span<Line> lines_of(std::int32_t i) {
    return std::span<Line>(tree_.lines.data() + node(i).block.first_line, node(i).block.line_count);
  }
  Kind kind(std::int32_t i) const { return tree_.nodes[i].kind; }

  // Returns U+0000 past the end, so callers can test the next character without a bounds check of
  // their own.
  char peek_at(std::size_t i) const { return i < line_.size() ? line_[i] : '\0'; }
  void find_next_nonspace();
  void advance_offset(int count, bool columns);
  void advance_next_nonspace();
  void add_line();
  std::int32_t add_child(Kind kind, std::size_t begin);
  void finalize(std::int32_t block);
  void close_unmatched();
  static bool can_contain(Kind parent, Kind child);
  // The kinds that incorporate_line() fills through add_line(). Headings, table cells and metadata
  // also own lines, but those are stored directly where the blocks are made.
  static bool accepts_lines(Kind k) {
    return k == Kind::Paragraph || k == Kind::CodeBlock || k == Kind::HtmlBlock || k == Kind::Table;
  }
  Continue continue_block(std::int32_t container);
  int try_starts(std::int32_t& container);
  bool parse_list_marker(std::int32_t container, ElementDetail& list, int& marker_offset, int& padding);
  void incorporate_line();
  std::size_t strip_references(std::int32_t paragraph);
  bool try_table(std::int32_t container);
  void build_table(std::int32_t table);
  void leaf_subject(std::int32_t block, std::string& subject, std::vector<Piece>& pieces);
  void heading_attributes(std::int32_t heading, std::string& subject);
  ParsedMarkdown events();
  void push_event(EventKind kind, Element element, std::size_t begin, std::size_t end, std::uint32_t detail,
                  std::string_view text = {});
  void push_text(std::size_t begin, std::size_t end, std::string_view literal);
  void flatten(const Tree& tree, std::int32_t root, bool with_root);
  void flatten_leaf(std::int32_t leaf);
  std::size_t abs(std::size_t in_line) const { return line_start_ + in_line; }

  std::string_view text_;
  MarkdownOptions options_;
  Tree tree_;
  detail::ReferenceMap refs_;
  detail::InlineParser inlines_;
  // Keyed by the table's node index: written when the delimiter row is recognised and read when
  // the table closes.
  std::unordered_map<std::int32_t, std::vector<Alignment>> table_alignments_;

  ParsedMarkdown out_;
  // Created only in events(), because it writes into `out_.storage` and takes its first block size
  // from the text.
  std::optional<EventTextBlocks> texts_;
  // `tip_` is the deepest open block, `old_tip_` the tip as the line began, and `last_matched_`
  // the deepest block that the line continued. The blocks between the last two are the ones
  // waiting to be closed. The value -1 stands for no block.
  std::int32_t doc_ = -1, tip_ = -1, old_tip_ = -1, last_matched_ = -1;
  std::string_view line_;
  std::size_t line_start_ = 0;
  int line_number_ = 0;
  // Offsets count bytes within the line, while columns count positions with tab stops every four.
  // The two diverge at the first tab, so both have to be moved together.
  std::size_t offset_ = 0, next_nonspace_ = 0;
  int column_ = 0, next_nonspace_column_ = 0, indent_ = 0;
  // Last byte of the line that no thematic break may hold, so that `- - - ... x` is not
  // rescanned once per list marker.
  std::size_t break_blocker_ = std::string_view::npos;
  // `partially_consumed_tab_` means that `column_` already stands inside a tab which `offset_`
  // still points at. `all_closed_` is false while blocks that the line did not continue are still
  // open.
  bool indented_ = false, blank_ = false, partially_consumed_tab_ = false, all_closed_ = true;
  // Block quotes and list items around the current position of the line.
  int container_depth_ = 0;
};

// Only looks ahead: `offset_` and `column_` stay put. It must run again after every advance, or
// `indent_` and `blank_` describe an earlier position.
void BlockParser::find_next_nonspace() {
  std::size_t i = offset_;
  int cols = column_;
  char c = '\0';
  while (i < line_.size()) {
    c = line_[i];
    if (c == ' ') {
      ++i;
      ++cols;
    } else if (c == '\t') {
      ++i;
      // A tab reaches the next multiple of four: from column 1 it adds 3, so a space and a tab
      // make an indent of 4, not 5.
      cols += 4 - (cols % 4);
    } else {
      break;
    }
  }
  blank_ = i >= line_.size();
  next_nonspace_ = i;
  next_nonspace_column_ = cols;
  indent_ = next_nonspace_column_ - column_;
  indented_ = indent_ >= kCodeIndent;
}

// With `columns` set, `count` is in columns and a tab can be used in part; otherwise a tab counts
// as one character however wide it is. Stops quietly at the end of the line.
void BlockParser::advance_offset(int count, bool columns) {
  while (count > 0 && offset_ < line_.size()) {
    char c = line_[offset_];
    if (c == '\t') {
      int to_tab = 4 - (column_ % 4);
      if (columns) {
        // A tab at column 0 with `count` 1 spans four columns, so the column becomes 1 and the
        // offset stays on the tab. The next call sees the three columns left.
        partially_consumed_tab_ = to_tab > count;
        int advance = to_tab > count ? count : to_tab;
        column_ += advance;
        offset_ += partially_consumed_tab_ ? 0 : 1;
        count -= advance;
      } else {
        partially_consumed_tab_ = false;
        column_ += to_tab;
        offset_ += 1;
        count -= 1;
      }
    } else {
      partially_consumed_tab_ = false;
      ++offset_;
      ++column_;
      --count;
    }
  }
}

// Relies on find_next_nonspace() having run for the current position.
void BlockParser::advance_next_nonspace() {
  offset_ = next_nonspace_;
  column_ = next_nonspace_column_;
  partially_consumed_tab_ = false;
}

void BlockParser::add_line() {
  Line l;
  if (partially_consumed_tab_) {
    ++offset_;  // the tab itself; the columns it still stands for become spaces
    // For a line of `>`, two tabs and `x`, the quote takes columns 0 and 1 and the code indent
    // columns 2 to 5. That leaves column 6 inside the second tab, so 4 - 6 % 4 = 2 spaces lead the
    // stored text.
    l.spaces = static_cast<std::uint8_t>(4 - (column_ % 4));
  }
  l.begin = abs(std::min(offset_, line_.size()));
  l.end = abs(line_.size());
  tree_.push_line(tip_, l);
  node(tip_).end = l.end;
}

// Lists hold only items and items live only in lists; leaf blocks hold no blocks. Table rows and
// cells do not pass through this check, because build_table() attaches them directly.
bool BlockParser::can_contain(Kind parent, Kind child) {
  switch (parent) {
    case Kind::Document:
    case Kind::BlockQuote:
    case Kind::Item:
      return child != Kind::Item;
    case Kind::List:
      return child == Kind::Item;
    default:
      return false;
  }
}

// finalize() moves `tip_` to the parent, so the loop climbs until a block may hold the new kind: a
// paragraph added with a list at the tip closes the list first. It always ends, since the document
// holds everything but items and callers add an item only with a list at the tip.
std::int32_t BlockParser::add_child(Kind k, std::size_t begin) {
  while (!can_contain(kind(tip_), k)) finalize(tip_);
  std::int32_t n = tree_.add(k);
  node(n).begin = begin;
  node(n).end = begin;
  node(n).block.start_line = line_number_;
  tree_.append_child(tip_, n);
  tip_ = n;
  return n;
}

// Called only once it is certain that the line does not lazily continue an open paragraph. Closing
// runs from the inside out and leaves `tip_` at the last matched block. The flag makes repeated
// calls on one line harmless.
void BlockParser::close_unmatched() {
  if (all_closed_) return;
  while (old_tip_ != last_matched_) {
    // Read before finalize(), which may unlink the block from the tree.
    std::int32_t parent = node(old_tip_).parent;
    finalize(old_tip_);
    old_tip_ = parent;
  }
  all_closed_ = true;
}

// Removes link reference definitions from the front of a paragraph, adds them to `refs_` and
// returns how many lines went. It works on a paragraph that is closing or about to become a setext
// heading, and may leave it with no lines.
std::size_t BlockParser::strip_references(std::int32_t paragraph) {
  Node& p = node(paragraph);
  std::span<Line> lines = lines_of(paragraph);
  if (lines.empty() || lines.front().spaces > 0 || lines.front().begin >= lines.front().end ||
      text_[lines.front().begin] != '[')
    return 0;
  std::string content;
  std::vector<std::size_t> line_ends;
  for (const Line& l : lines) {
    content.append(text_.substr(l.begin, l.end - l.begin));
    content += '\n';
    // Each entry is the offset just after a line's newline: lines of 7 and 4 bytes give 8 and 13.
    line_ends.push_back(content.size());
  }
  refs_.reserve(refs_.size() + lines.size());  // a definition takes at least a line
  inlines_.start_references(std::move(content));
  std::size_t used = 0;
  while (std::size_t next = inlines_.parse_reference(used)) used = next;
  // Definitions end at line ends, so they cover whole lines.
  std::size_t removed_lines = static_cast<std::size_t>(
      std::upper_bound(line_ends.begin(), line_ends.end(), used) - line_ends.begin());
  // With line ends 8 and 13, `used` = 8 already counts as one line. If the definition ended at 7,
  // before the newline, the search finds no line, and this step adds the one that was used.
  if (used > 0 && (removed_lines == 0 || line_ends[removed_lines - 1] < used)) ++removed_lines;
  removed_lines = std::min<std::size_t>(removed_lines, p.block.line_count);
  // The lines stay in `tree_.lines`; the paragraph merely starts further along, so other blocks'
  // line indices are not disturbed.
  p.block.first_line += static_cast<std::uint32_t>(removed_lines);
  p.block.line_count -= static_cast<std::uint32_t>(removed_lines);
  if (p.block.line_count > 0) p.begin = tree_.line(paragraph, 0).begin;
  return removed_lines;
}

// Closes a block, does the work that needs its full content and moves `tip_` to the parent. Blocks
// close from the inside out, so the children are complete by the time their parent is handled.
void BlockParser::finalize(std::int32_t block) {
  Node& b = node(block);
  std::int32_t above = b.parent;
  b.open = false;
  switch (b.kind) {
    case Kind::Paragraph: {
      strip_references(block);
      // Taken after the references are stripped, because that changes which lines the paragraph
      // owns. A paragraph made of definitions alone has none left and is dropped from the tree.
      std::span<Line> lines = lines_of(block);
      if (lines.empty() || std::all_of(lines.begin(), lines.end(), [&](const Line& l) {
            return is_blank(text_.substr(l.begin, l.end - l.begin));
          }))
        tree_.unlink(block);
      break;
    }
    case Kind::CodeBlock: {
      if (!tree_.detail(block).fenced) {
        // Blank lines within indented code are content, but those at its end are not, and that is
        // known only at closing time.
        while (b.block.line_count > 0) {
          const Line& l = tree_.line(block, b.block.line_count - 1);
          if (l.spaces != 0 || !is_blank(text_.substr(l.begin, l.end - l.begin))) break;
          --b.block.line_count;
        }
        if (b.block.line_count > 0) b.end = tree_.line(block, b.block.line_count - 1).end;
      } else if (b.block.line_count > 0) {
        // The opening line's text after the fence was stored as the first line, so for an opening
        // of three backticks and `cpp` that line is `cpp`. It becomes the info string and leaves
        // the content.
        const Line& first = tree_.line(block, 0);
        tree_.detail(block).info =
            scan::unescape(trim_spaces(text_.substr(first.begin, first.end - first.begin)));
        ++b.block.first_line;
        --b.block.line_count;
      }
      break;
    }
    case Kind::Table:
      build_table(block);
      break;
    case Kind::List: {
      ElementDetail& d = tree_.detail(block);
      // Assumed tight until a blank line is found between two items or between two blocks of one
      // item. It can be settled only here, once all the items are known.
      d.tight = true;
      for (std::int32_t item = b.first; item >= 0 && d.tight; item = node(item).next) {
        if (node(item).last_line_blank && node(item).next >= 0) {
          d.tight = false;
          break;
        }
        for (std::int32_t sub = node(item).first; sub >= 0; sub = node(sub).next) {
          // Only a blank line between two blocks loosens the list; a trailing one does not.
          if (node(item).next < 0 && node(sub).next < 0) continue;
          bool ends_blank = false;
          // Follows the last child down through nested lists, because a blank line at the end of
          // an inner item also separates the outer blocks. Any other kind of block ends the
          // search.
          for (std::int32_t cur = sub; cur >= 0;) {
            if (node(cur).last_line_blank) {
              ends_blank = true;
              break;
            }
            if (kind(cur) == Kind::List || kind(cur) == Kind::Item)
              cur = node(cur).last;
            else
              break;
          }
          if (ends_blank) {
            d.tight = false;
            break;
          }
        }
      }
      break;
    }
    default:
      break;
  }
  // Looked up again because build_table() adds nodes, after which `b` may no longer be valid.
  Node& again = node(block);
  if (again.last >= 0) again.end = std::max(again.end, node(again.last).end);
  // For the document this is -1, which ends the closing loop in run().
  tip_ = above;
}

// Every refusal happens before the position moves. On success the position is at the item's
// content, `marker_offset` is the marker's indent and `padding` the width from the marker to the
// content.
bool BlockParser::parse_list_marker(std::int32_t container, ElementDetail& list, int& marker_offset,
                                    int& padding) {
  if (indent_ >= 4) return false;
  std::size_t p = next_nonspace_;
  char c = peek_at(p);
  std::size_t marker_len = 0;
  if (c == '*' || c == '+' || c == '-') {
    list.ordered = false;
    list.marker = c;
    marker_len = 1;
  } else if (scan::is_ascii_digit(c)) {
    std::size_t q = p;
    long value = 0;
    while (q < line_.size() && scan::is_ascii_digit(line_[q]) && q - p < 10)
      value = value * 10 + (line_[q++] - '0');
    std::size_t digits = q - p;
    char delim = peek_at(q);
    // At most ten digits are read, which is enough to refuse a number of more than nine; nine
    // digits fit an int.
    if (digits > 9 || (delim != '.' && delim != ')')) return false;
    // Inside a paragraph only the number 1 opens a list, so a wrapped line that starts with
    // `1986.` stays text.
    if (kind(container) == Kind::Paragraph && value != 1) return false;
    list.ordered = true;
    list.start = static_cast<int>(value);
    list.marker = delim;
    marker_len = digits + 1;
  } else {
    return false;
  }
  char after = peek_at(p + marker_len);
  if (!(after == '\0' || after == ' ' || after == '\t')) return false;
  // An empty item cannot interrupt a paragraph, so a lone `*` below text remains text.
  if (kind(container) == Kind::Paragraph && is_blank(line_.substr(p + marker_len))) return false;
  marker_offset = indent_;
  advance_next_nonspace();
  advance_offset(static_cast<int>(marker_len), true);
  int spaces_start_col = column_;
  std::size_t spaces_start_offset = offset_;
  // Measures the white space after the marker, up to five columns. `-   x` has three, so the
  // padding is 1 + 3 = 4, and later lines need four columns beyond the marker's indent to belong
  // to the item.
  do {
    advance_offset(1, true);
  } while (column_ - spaces_start_col < 5 && scan::is_space_or_tab(peek_at(offset_)));
  bool blank_item = offset_ >= line_.size();
  int spaces_after = column_ - spaces_start_col;
  // Five or more columns mean that the item starts with indented code, and a blank item has no
  // content to align with. Both count a single column after the marker, so the position is rewound
  // and only that column is taken; `-` and six spaces leave five for the content.
  if (spaces_after >= 5 || spaces_after < 1 || blank_item) {
    padding = static_cast<int>(marker_len) + 1;
    column_ = spaces_start_col;
    offset_ = spaces_start_offset;
    partially_consumed_tab_ = false;
    if (scan::is_space_or_tab(peek_at(offset_))) advance_offset(1, true);
  } else {
    padding = static_cast<int>(marker_len) + spaces_after;
  }
  return true;
}

// Decides whether an already open block continues on this line and consumes its prefix, such as
// `>` or the item's indent. It expects find_next_nonspace() to have run at the current position.
Continue BlockParser::continue_block(std::int32_t container) {
  Node& c = node(container);
  switch (c.kind) {
    case Kind::BlockQuote:
      if (!indented_ && peek_at(next_nonspace_) == '>') {
        advance_next_nonspace();
        advance_offset(1, false);
        if (scan::is_space_or_tab(peek_at(offset_))) advance_offset(1, true);
        c.end = std::max<std::size_t>(c.end, abs(next_nonspace_ + 1));
        return Continue::Matched;
      }
      return Continue::Failed;
    case Kind::Item:
      if (blank_) {
        // An item that began empty may not be continued by a blank line, so text after that blank
        // line falls outside it.
        if (c.first < 0) return Continue::Failed;
        advance_next_nonspace();
      } else if (indent_ >= c.indent + c.padding) {
        advance_offset(c.indent + c.padding, true);
      } else {
        return Continue::Failed;
      }
      return Continue::Matched;
    case Kind::Heading:
    case Kind::ThematicBreak:
    case Kind::MetadataBlock:
      return Continue::Failed;
    case Kind::CodeBlock: {
      const ElementDetail& d = tree_.detail(container);
      if (d.fenced) {
        if (indent_ <= 3 && peek_at(next_nonspace_) == c.fence_char) {
          std::size_t q = next_nonspace_;
          while (q < line_.size() && line_[q] == c.fence_char) ++q;
          int run = static_cast<int>(q - next_nonspace_);
          // The closing run must use the same character, be at least as long as the opening one
          // and have nothing after it. Inside a fence of four backticks, a line of three is
          // content.
          if (run >= c.block.fence_length && is_blank(line_.substr(q))) {
            c.end = abs(line_.size());
            finalize(container);
            return Continue::LineDone;
          }
        }
        // Strips no more white space than the opening fence was indented: with a fence indented by
        // 2, a line that starts with 3 spaces keeps 1.
        int i = c.indent;
        while (i > 0 && scan::is_space_or_tab(peek_at(offset_))) {
          advance_offset(1, true);
          --i;
        }
      } else if (indent_ >= kCodeIndent) {
        advance_offset(kCodeIndent, true);
      } else if (blank_) {
        advance_next_nonspace();
      } else {
        return Continue::Failed;
      }
      return Continue::Matched;
    }
    case Kind::HtmlBlock:
      // Kinds 6 and 7 end at a blank line; for kinds 1 to 5 the end is looked for in the line's
      // text, by incorporate_line().
      return blank_ && (c.html_kind == 6 || c.html_kind == 7) ? Continue::Failed : Continue::Matched;
    case Kind::Paragraph:
    case Kind::Table:
      return blank_ ? Continue::Failed : Continue::Matched;
    default:
      return Continue::Matched;
  }
}

// A table is recognised only at its second line: the paragraph's last line becomes the header, and
// lines before it remain a paragraph. All checks come before the first change, so a refusal leaves
// the tree as it was.
bool BlockParser::try_table(std::int32_t container) {
  if (!options_.tables || kind(container) != Kind::Paragraph || indented_) return false;
  Node& p = node(container);
  // The setext check that runs just before may have stripped all the lines as reference
  // definitions.
  if (p.block.line_count == 0) return false;
  std::vector<Alignment> aligns;
  std::string_view rest = line_.substr(next_nonspace_);
  if (!parse_delimiter_row(rest, aligns)) return false;
  const Line header = tree_.line(container, p.block.line_count - 1);
  std::string_view head_text = text_.substr(header.begin, header.end - header.begin);
  // The header and the delimiter row must agree on the number of cells: `| a | b |` above `|---|`
  // is not a table.
  if (split_row(head_text).size() != aligns.size()) return false;
  // A delimiter row may pass on a colon alone, so `:--` below plain text is refused here unless
  // one of the two lines has a pipe.
  if (!has_unescaped_pipe(head_text) && !has_unescaped_pipe(rest)) return false;
  close_unmatched();
  Line head = header;
  // The header leaves the paragraph before finalize() runs, so it is not examined for reference
  // definitions.
  --p.block.line_count;
  std::int32_t parent = p.parent;
  if (p.block.line_count == 0) {
    tree_.unlink(container);
    // The unlinked paragraph is never finalized, so the tip has to be moved by hand.
    tip_ = parent;
  } else {
    p.end = tree_.line(container, p.block.line_count - 1).end;
    finalize(container);
  }
  std::int32_t table = add_child(Kind::Table, head.begin);
  // The header line is the last line stored, so the table's lines start there.
  node(table).block.first_line = static_cast<std::uint32_t>(tree_.lines.size() - 1);
  node(table).block.line_count = 1;
  node(table).block.start_line = line_number_ - 1;
  table_alignments_[table] = std::move(aligns);
  node(table).end = abs(line_.size());
  // Uses up the delimiter row. incorporate_line() then sees a blank remainder and does not store
  // it as a body row.
  offset_ = line_.size();
  return true;
}

// Turns the stored lines into a head row, body rows and cells. Runs once, when the table closes.
void BlockParser::build_table(std::int32_t table) {
  const std::vector<Alignment>& aligns = table_alignments_[table];
  std::span<Line> stored = lines_of(table);
  // A copy, because storing the cells' lines below grows `tree_.lines` and would invalidate the
  // span.
  std::vector<Line> rows(stored.begin(), stored.end());
  node(table).block.line_count = 0;
  // The cells of one column in the head, and those in the body, share one detail.
  std::vector<std::uint32_t> column_details(aligns.size() * 2, kNoDetail);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Line row = rows[r];
    std::int32_t row_node = tree_.add(r == 0 ? Kind::TableHead : Kind::TableRow);
    node(row_node).begin = row.begin;
    node(row_node).end = row.end;
    node(row_node).open = false;
    tree_.append_child(table, row_node);
    std::string_view row_text = text_.substr(row.begin, row.end - row.begin);
    auto cells = split_row(row_text);
    for (std::size_t c = 0; c < aligns.size(); ++c) {
      std::int32_t cell = tree_.add(Kind::TableCell);
      // Even slots serve the head and odd ones the body, so the body cells of column 2 use slot 5.
      // The first cell to need a slot creates the detail.
      std::uint32_t& shared = column_details[c * 2 + (r == 0 ? 0 : 1)];
      if (shared == kNoDetail) {
        shared = tree_.add_detail(cell);
        tree_.details[shared].alignment = aligns[c];
        tree_.details[shared].header = r == 0;
      }
      Node& cn = node(cell);
      cn.detail = shared;
      cn.open = false;
      if (c < cells.size()) {
        cn.begin = row.begin + cells[c].first;
        cn.end = row.begin + cells[c].second;
      } else {
        // A short row is filled up with empty cells placed at its end. Cells beyond the header's
        // count are ignored, because the loop runs over the alignments.
        cn.begin = cn.end = row.end;
      }
      tree_.push_line(cell, Line{cn.begin, cn.end, 0});
      tree_.append_child(row_node, cell);
    }
  }
}

// Tries each kind of block start at the current position. Returns 0 if none fits, 1 if a container
// was opened and the rest of the line may start another block, and 2 if a leaf was opened. Order
// matters: `---` below a paragraph must become a heading before it is tried as a break, and `* *
// *` a break before it is tried as a list.
int BlockParser::try_starts(std::int32_t& container) {
  std::string_view rest = line_.substr(next_nonspace_);
  char c = peek_at(next_nonspace_);
  bool may_nest = container_depth_ < kMaxContainerDepth;
  // Block quote.
  if (!indented_ && c == '>' && may_nest) {
    std::size_t marker = next_nonspace_;
    advance_next_nonspace();
    advance_offset(1, false);
    if (scan::is_space_or_tab(peek_at(offset_))) advance_offset(1, true);
    close_unmatched();
    container = add_child(Kind::BlockQuote, abs(marker));
    node(container).end = abs(marker + 1);
    ++container_depth_;
    return 1;
  }
  // ATX heading.
  if (!indented_ && c == '#') {
    std::size_t hashes = 0;
    while (hashes < rest.size() && rest[hashes] == '#') ++hashes;
    // Seven hashes, or a hash directly followed by text as in `#x`, do not make a heading.
    if (hashes <= 6 && (hashes == rest.size() || scan::is_space_or_tab(rest[hashes]))) {
      std::size_t start = next_nonspace_;
      advance_next_nonspace();
      advance_offset(static_cast<int>(hashes), false);
      close_unmatched();
      container = add_child(Kind::Heading, abs(start));
      tree_.add_detail(container);
      tree_.detail(container).level = static_cast<int>(hashes);
      // Content: the rest of the line without an optional closing sequence of '#'.
      std::size_t b = offset_, e = line_.size();
      while (e > b && scan::is_space_or_tab(line_[e - 1])) --e;
      // In `# a ##` the closing run starts at byte 4 after a space, so the content ends there. In
      // `# a#` no space precedes the run and the hash stays in the text.
      std::size_t h = e;
      while (h > b && line_[h - 1] == '#') --h;
      if (h < e && (h == b || scan::is_space_or_tab(line_[h - 1]))) e = h;
      while (b < e && scan::is_space_or_tab(line_[b])) ++b;
      tree_.push_line(container, Line{abs(b), abs(std::max(b, e)), 0});
      node(container).end = abs(line_.size());
      offset_ = line_.size();
      return 2;
    }
  }
  // Fenced code.
  if (!indented_ && (c == '`' || c == '~')) {
    std::size_t run = 0;
    while (run < rest.size() && rest[run] == c) ++run;
    // A backtick fence may not have another backtick later on its line, since that would be an
    // inline code span; a tilde fence has no such limit.
    if (run >= 3 && !(c == '`' && rest.substr(run).find('`') != std::string_view::npos)) {
      close_unmatched();
      container = add_child(Kind::CodeBlock, abs(next_nonspace_));
      tree_.add_detail(container);
      tree_.detail(container).fenced = true;
      Node& n = node(container);
      n.fence_char = c;
      n.block.fence_length = static_cast<int>(run);
      n.indent = static_cast<std::uint8_t>(indent_);
      advance_next_nonspace();
      advance_offset(static_cast<int>(run), false);
      // The rest of the line stays unconsumed on purpose: incorporate_line() stores it as the
      // block's first line, and finalize() reads the info string from there.
      return 2;
    }
  }
  // HTML block.
  if (!indented_ && c == '<') {
    int k = scan::html_block_start(rest);
    // An open paragraph below the matched container could still take this line as a lazy
    // continuation. Kind 7 may not interrupt a paragraph, and that includes this case.
    bool lazy_paragraph = !all_closed_ && !blank_ && kind(tip_) == Kind::Paragraph;
    if (k > 0 && (k < 7 || (kind(container) != Kind::Paragraph && !lazy_paragraph))) {
      close_unmatched();
      // Starts at `offset_`, not at the `<`, so the indentation stays part of the HTML text.
      container = add_child(Kind::HtmlBlock, abs(offset_));
      node(container).html_kind = k;
      return 2;
    }
  }
  // Setext heading underline.
  if (!indented_ && kind(container) == Kind::Paragraph && (c == '=' || c == '-')) {
    std::size_t q = 0;
    while (q < rest.size() && rest[q] == c) ++q;
    if (is_blank(rest.substr(q))) {
      close_unmatched();
      // An underline below nothing but definitions has no heading text. The paragraph is then left
      // without lines, and the later checks decide what the line is.
      strip_references(container);
      if (node(container).block.line_count > 0) {
        Node& h = node(container);
        // The paragraph becomes the heading in place and keeps its lines; the underline itself is
        // never stored.
        h.kind = Kind::Heading;
        tree_.add_detail(container);
        tree_.detail(container).level = c == '=' ? 1 : 2;
        tree_.detail(container).setext = true;
        node(container).end = abs(line_.size());
        offset_ = line_.size();
        return 2;
      }
    }
  }
  if (try_table(container)) {
    container = tip_;
    return 2;
  }
  // Thematic break.
  if (!indented_ && (break_blocker_ == std::string_view::npos || break_blocker_ < next_nonspace_) &&
      is_thematic_break(rest)) {
    close_unmatched();
    container = add_child(Kind::ThematicBreak, abs(next_nonspace_));
    node(container).end = abs(line_.size());
    offset_ = line_.size();
    return 2;
  }
  // List item.
  if ((!indented_ || kind(container) == Kind::List) && may_nest) {
    ElementDetail data;
    int marker_offset = 0, padding = 0;
    std::size_t marker_at = next_nonspace_;
    std::size_t saved_offset = offset_;
    int saved_column = column_;
    if (parse_list_marker(container, data, marker_offset, padding)) {
      close_unmatched();
      // A change of marker, as from `-` to `+` or from `1.` to `1)`, starts a new list. The number
      // is not compared, so `1.` followed by `7.` stays one list with the first start value.
      bool same = kind(tip_) == Kind::List && tree_.detail(tip_).ordered == data.ordered &&
                  tree_.detail(tip_).marker == data.marker;
      if (!same) {
        container = add_child(Kind::List, abs(marker_at));
        tree_.add_detail(container);
        tree_.detail(container) = data;
      }
      container = add_child(Kind::Item, abs(marker_at));
      // Both values fit a byte: the marker's indent is at most 3, and the padding at most ten
      // marker characters plus four columns.
      node(container).indent = static_cast<std::uint8_t>(marker_offset);
      node(container).padding = static_cast<std::uint8_t>(padding);
      node(container).end = abs(std::min(offset_, line_.size()));
      ++container_depth_;
      return 1;
    }
    offset_ = saved_offset;
    column_ = saved_column;
  }
  // Indented code.
  if (indented_ && kind(tip_) != Kind::Paragraph && !blank_) {
    advance_offset(kCodeIndent, true);
    close_unmatched();
    container = add_child(Kind::CodeBlock, abs(offset_));
    tree_.add_detail(container);
    return 2;
  }
  return 0;
}

// Places one line in three steps: match the open blocks from the document down, open new blocks in
// what is left, then store the remaining text. Unmatched blocks stay open until the second step
// shows whether the line continues a paragraph.
void BlockParser::incorporate_line() {
  std::int32_t container = doc_;
  old_tip_ = tip_;
  offset_ = 0;
  column_ = 0;
  blank_ = false;
  partially_consumed_tab_ = false;
  ++line_number_;
  container_depth_ = 0;
  std::int32_t last_child;
  // Only a last child can still be open, so following the last children visits every open block.
  while ((last_child = node(container).last) >= 0 && node(last_child).open) {
    container = last_child;
    find_next_nonspace();
    Continue r = continue_block(container);
    if (r == Continue::LineDone) return;
    if (r == Continue::Failed) {
      container = node(container).parent;
      break;
    }
    if (kind(container) == Kind::BlockQuote || kind(container) == Kind::Item) ++container_depth_;
  }
  all_closed_ = container == old_tip_;
  last_matched_ = container;
  // A matched code or HTML block takes the line as it is, with no search for new blocks inside.
  // Paragraphs and tables are left out because another block may interrupt them.
  bool matched_leaf =
      kind(container) != Kind::Paragraph && kind(container) != Kind::Table && accepts_lines(kind(container));
  while (!matched_leaf) {
    find_next_nonspace();
    char c = peek_at(next_nonspace_);
    // A shortcut for ordinary text: no block start begins with another character. A new kind of
    // start in try_starts() has to be added here too; `|` and `:` are listed for table delimiter
    // rows.
    if (!indented_ &&
        !(c == '#' || c == '`' || c == '~' || c == '*' || c == '+' || c == '_' || c == '=' || c == '<' ||
          c == '>' || c == '-' || c == '|' || c == ':' || scan::is_ascii_digit(c))) {
      advance_next_nonspace();
      break;
    }
    int r = try_starts(container);
    if (r == 2) {
      matched_leaf = true;
      break;
    }
    if (r == 0) {
      advance_next_nonspace();
      break;
    }
  }

  // Tight/loose bookkeeping: a blank line ends the container it falls in, not its ancestors.
  find_next_nonspace();
  // The blank line came right after the container's last child, so that child is marked;
  // finalize() reads the mark to tell loose lists from tight ones.
  if (blank_ && node(container).last >= 0) node(node(container).last).last_line_blank = true;
  Kind ck = kind(container);
  bool fenced_code = ck == Kind::CodeBlock && tree_.detail(container).fenced;
  // Set afresh on every line, so it describes only the last one. The line that opens an empty item
  // counts as not blank, as do blank lines in fenced code.
  node(container).last_line_blank =
      blank_ && ck != Kind::BlockQuote && ck != Kind::Heading && ck != Kind::ThematicBreak && !fenced_code &&
      !(ck == Kind::Item && node(container).first < 0 && node(container).block.start_line == line_number_);
  for (std::int32_t t = container; node(t).parent >= 0; t = node(t).parent)
    node(node(t).parent).last_line_blank = false;

  // After `> a`, a line `b` matches no quote and opens nothing, so it joins the paragraph and the
  // quote stays open. `all_closed_` is still false only because no new block has closed the
  // unmatched ones.
  if (!all_closed_ && !blank_ && kind(tip_) == Kind::Paragraph) {
    add_line();  // lazy continuation
    return;
  }
  close_unmatched();
  Kind k = kind(container);
  if (accepts_lines(k)) {
    // Reached for the delimiter row, which try_table() has used up.
    if (k == Kind::Table && blank_) return;
    add_line();
    // Tested on the opening line as well, so a comment that starts and ends on one line closes at
    // once.
    if (k == Kind::HtmlBlock && node(container).html_kind >= 1 && node(container).html_kind <= 5 &&
        scan::html_block_end(node(container).html_kind, line_.substr(std::min(offset_, line_.size()))))
      finalize(container);
  } else if (offset_ < line_.size() && !blank_ && k != Kind::Heading && k != Kind::ThematicBreak) {
    // If the container is a list, add_child() closes it first, since a list cannot hold a
    // paragraph.
    container = add_child(Kind::Paragraph, abs(next_nonspace_));
    advance_next_nonspace();
    add_line();
  }
}

// Joins a leaf's lines into one string and records in `pieces` where each stretch came from, so
// that inline positions can be mapped back to source bytes.
void BlockParser::leaf_subject(std::int32_t block, std::string& subject, std::vector<Piece>& pieces) {
  const Node& b = node(block);
  bool cell = b.kind == Kind::TableCell;
  for (std::size_t i = 0; i < b.block.line_count; ++i) {
    const Line& l = tree_.line(block, i);
    if (i > 0) subject += '\n';
    if (l.spaces > 0) {
      // These spaces stand for part of one tab, so the piece is fixed: all of them map to the same
      // source position.
      pieces.push_back(Piece{subject.size(), l.source_begin(), true});
      subject.append(l.spaces, ' ');
    }
    pieces.push_back(Piece{subject.size(), l.begin, false});
    if (!cell) {
      subject.append(text_.substr(l.begin, l.end - l.begin));
      continue;
    }
    // A table cell's `\|` is a literal pipe before inline parsing, even inside code spans.
    for (std::size_t p = l.begin; p < l.end; ++p) {
      if (text_[p] == '\\' && p + 1 < l.end && text_[p + 1] == '|') {
        // The backslash is skipped and a new piece starts at the pipe. For `a\|b` at source 10,
        // the text is `a|b` with pieces at 0 (source 10) and 1 (source 12), so `b` maps to 13.
        pieces.push_back(Piece{subject.size(), p + 1, false});
        continue;
      }
      subject += text_[p];
    }
  }
}

// Removes a trailing attribute block `{...}` from a heading's text and records it.
void BlockParser::heading_attributes(std::int32_t heading, std::string& subject) {
  if (subject.empty() || subject.back() != '}') return;
  std::size_t open = subject.rfind('{');
  // The block needs white space before it, so a heading that consists only of `{...}` keeps it as
  // text.
  if (open == std::string::npos || open == 0 || !scan::is_space_or_tab(subject[open - 1])) return;
  if (subject[open - 1] == '\\') return;
  // Drops both braces: `T {#x}` has 6 bytes with the brace at 2, so 2 bytes are taken from 3 on,
  // giving `#x`.
  std::string_view block = std::string_view(subject).substr(open + 1, subject.size() - open - 2);
  if (block.find('`') != std::string_view::npos || block.find('\n') != std::string_view::npos) return;
  // Everything is collected here first, so any return further down leaves the heading and its text
  // untouched.
  ElementDetail parsed;
  std::size_t p = 0;
  bool any = false;
  auto is_key_char = [](char c) {
    return scan::is_ascii_alnum(c) || c == '_' || c == '-' || c == ':' || c == '.';
  };
  while (true) {
    while (p < block.size() && scan::is_space_or_tab(block[p])) ++p;
    if (p >= block.size()) break;
    char c = block[p];
    if (c == '#' || c == '.') {
      std::size_t s = ++p;
      while (p < block.size() && !scan::is_space_or_tab(block[p]) && block[p] != '{' && block[p] != '}' &&
             block[p] != '"' && block[p] != '=')
        ++p;
      if (p == s) return;
      std::string value(block.substr(s, p - s));
      if (c == '#') {
        // The first id wins; later ones are accepted but ignored.
        if (!parsed.has_id) {
          parsed.id = value;
          parsed.has_id = true;
        }
      } else {
        parsed.classes.push_back(std::move(value));
      }
    } else if (is_key_char(c)) {
      std::size_t s = p;
      while (p < block.size() && is_key_char(block[p])) ++p;
      std::string key(block.substr(s, p - s));
      std::string value;
      // Three forms are read: `key`, which gets an empty value, `key=value`, and `key="a b"`,
      // where the quotes allow spaces. A quote that is never closed rejects the whole block.
      if (p < block.size() && block[p] == '=') {
        ++p;
        if (p < block.size() && block[p] == '"') {
          std::size_t close = block.find('"', p + 1);
          if (close == std::string_view::npos) return;
          value = block.substr(p + 1, close - p - 1);
          p = close + 1;
        } else {
          std::size_t vs = p;
          while (p < block.size() && !scan::is_space_or_tab(block[p]) && block[p] != '"' && block[p] != '{' &&
                 block[p] != '}')
            ++p;
          value = block.substr(vs, p - vs);
        }
      }
      parsed.attributes.emplace_back(std::move(key), std::move(value));
    } else {
      return;
    }
    any = true;
    // Entries must be separated by white space, so `{.a"b"}` is not an attribute block.
    if (p < block.size() && !scan::is_space_or_tab(block[p])) return;
  }
  if (!any) return;
  ElementDetail& d = tree_.detail(heading);
  d.id = std::move(parsed.id);
  d.has_id = parsed.has_id;
  d.classes = std::move(parsed.classes);
  d.attributes = std::move(parsed.attributes);
  // Cutting the end shifts no earlier byte, so the pieces need no change here, unlike when the
  // front is dropped.
  subject.resize(open);
  while (!subject.empty() && (subject.back() == ' ' || subject.back() == '\t')) subject.pop_back();
}

void BlockParser::push_event(EventKind kind, Element element, std::size_t begin, std::size_t end,
                             std::uint32_t detail, std::string_view text) {
  Event& e = out_.events.emplace_back();
  e.kind = kind;
  e.element = element;
  // The narrowing loses nothing, because parse_markdown() limits the text to what 32-bit offsets
  // can reach.
  e.begin = static_cast<std::uint32_t>(begin);
  e.end = static_cast<std::uint32_t>(end);
  e.detail = detail;
  e.text = text;
}

void BlockParser::push_text(std::size_t begin, std::size_t end, std::string_view literal) {
  if (literal.empty()) return;
  if (!out_.events.empty()) {
    Event& prev = out_.events.back();
    if (prev.kind == EventKind::Text && prev.end == begin &&
        prev.text.data() + prev.text.size() == texts_->end()) {
      // Adjacent pieces of one text run become one event.
      const char* start = texts_->append(prev.text.data(), literal);
      // Rebuilt from the returned start, because appending may have moved the text to a new block.
      // Pieces `a` at 4 to 5 and `b` at 5 to 6 become one event `ab` at 4 to 6.
      prev.text = std::string_view(start, static_cast<std::size_t>(texts_->end() - start));
      prev.end = static_cast<std::uint32_t>(end);
      return;
    }
  }
  const char* start = texts_->append(texts_->end(), literal);
  push_event(EventKind::Text, Element::Document, begin, end, kNoDetail,
             std::string_view(start, static_cast<std::size_t>(texts_->end() - start)));
}

// A paragraph, heading or table cell: its text is parsed into inline nodes, which become events
// right away, so that only one leaf's inline nodes exist at a time.
void BlockParser::flatten_leaf(std::int32_t n) {
  Kind k = kind(n);
  // Both buffers belong to the inline parser and are reused for each leaf, hence the clearing.
  std::string& subject = inlines_.subject();
  std::vector<Piece>& pieces = inlines_.pieces();
  subject.clear();
  pieces.clear();
  leaf_subject(n, subject, pieces);
  std::size_t b = 0;
  while (b < subject.size() && (subject[b] == ' ' || subject[b] == '\t' || subject[b] == '\n')) ++b;
  std::size_t e = subject.size();
  while (e > b && (subject[e - 1] == ' ' || subject[e - 1] == '\t' || subject[e - 1] == '\n')) --e;
  // A task marker must be followed by white space, which may be the line's trailing space.
  bool space_after_marker = b + 3 < subject.size() && scan::is_space_or_tab(subject[b + 3]);
  // The end is cut before the front, because `e` is an offset into the text before anything was
  // dropped.
  subject.resize(e);
  drop_front(subject, pieces, b);
  if (k == Kind::Heading && options_.heading_attributes) heading_attributes(n, subject);
  if (k == Kind::Paragraph && options_.task_lists) {
    // Only the first paragraph of a list item can carry a task marker.
    std::int32_t parent = node(n).parent;
    if (parent >= 0 && kind(parent) == Kind::Item && node(parent).first == n && subject.size() >= 3 &&
        subject[0] == '[' && subject[2] == ']' &&
        (subject[1] == ' ' || subject[1] == 'x' || subject[1] == 'X') && space_after_marker) {
      auto map = [&](std::size_t at) {
        auto it = std::upper_bound(pieces.begin(), pieces.end(), at,
                                   [](std::size_t a, const Piece& pc) { return a < pc.at; });
        // The search finds the first piece beyond `at`, so the one before it holds the byte. There
        // always is one, because the first piece starts at 0.
        --it;
        return it->fixed ? it->source : it->source + (at - it->at);
      };
      // The marker belongs to the item, ahead of its paragraph.
      push_event(EventKind::TaskMarker, Element::Document, map(0), map(2) + 1, kNoDetail);
      out_.events.back().checked = subject[1] != ' ';
      // The item's text starts after the marker and the white space that follows it.
      std::size_t cut = 3;
      while (cut < subject.size() && scan::is_space_or_tab(subject[cut])) ++cut;
      drop_front(subject, pieces, cut);
    }
  }
  const Node& leaf = node(n);
  push_event(EventKind::Enter, static_cast<Element>(k), leaf.begin, leaf.end, leaf.detail);
  // Comes after all the trimming above, since it works on the shared subject and pieces.
  inlines_.parse();
  flatten(inlines_.tree(), 0, false);
  const Node& again = node(n);
  push_event(EventKind::Exit, static_cast<Element>(k), again.begin, again.end, again.detail);
}

// Turns the subtree at `root` (without the root itself unless `with_root`) into events, without
// recursion: leaves of the document tree with inline text go through `flatten_leaf`.
void BlockParser::flatten(const Tree& tree, std::int32_t root, bool with_root) {
  auto enter = [&](const Node& n, EventKind k) {
    // A code span's `detail` is an index into `code_spans`, not into the details, so it must not
    // reach the event.
    push_event(k, static_cast<Element>(n.kind), n.begin, n.end,
               n.kind == Kind::CodeSpan ? kNoDetail : n.detail);
  };
  // Emits one event per stored line; the line break is in neither the text nor the range.
  auto line_events = [&](std::int32_t id, EventKind k) {
    const Node& n = tree.nodes[id];
    for (std::size_t i = 0; i < n.block.line_count; ++i) {
      const Line& l = tree.line(id, i);
      const char* start = texts_->append_spaces(texts_->end(), l.spaces);
      start = texts_->append(start, text_.substr(l.begin, l.end - l.begin));
      // The spaces that lead the text stand for the tab before `begin`, so the range holds it.
      push_event(k, Element::Document, l.source_begin(), l.end, kNoDetail,
                 std::string_view(start, static_cast<std::size_t>(texts_->end() - start)));
    }
  };
  auto literal_event = [&](EventKind k, const Node& n, std::string_view literal) {
    const char* start = texts_->append(texts_->end(), literal);
    push_event(k, Element::Document, n.begin, n.end, kNoDetail,
               std::string_view(start, static_cast<std::size_t>(texts_->end() - start)));
  };
  // Tells the block tree from a leaf's inline tree. Only the block tree sends leaves to
  // flatten_leaf(), so the two functions call each other just one level deep.
  const bool document = &tree == &tree_;
  std::int32_t cur = with_root ? root : tree.nodes[root].first;
  if (cur < 0) return;
  bool entering = true;
  while (true) {
    const Node& n = tree.nodes[cur];
    if (entering) {
      entering = false;
      switch (n.kind) {
        case Kind::Text:
          push_text(n.begin, n.end, tree.literal(cur));
          break;
        case Kind::SoftBreak:
          push_event(EventKind::SoftBreak, Element::Document, n.begin, n.end, kNoDetail);
          break;
        case Kind::HardBreak:
          push_event(EventKind::HardBreak, Element::Document, n.begin, n.end, kNoDetail);
          break;
        case Kind::Html:
          literal_event(EventKind::Html, n, tree.literal(cur));
          break;
        case Kind::CodeSpan: {
          enter(n, EventKind::Enter);
          const detail::CodeSpanRange& inner = tree.code_spans[n.detail];
          const char* start = texts_->append(texts_->end(), tree.literal(cur));
          // The range covers only the inside of the span, while the Enter and Exit events around
          // it cover the whole.
          push_event(EventKind::Code, Element::Document, inner.inner_begin,
                     std::max(inner.inner_begin, inner.inner_end), kNoDetail,
                     std::string_view(start, static_cast<std::size_t>(texts_->end() - start)));
          enter(n, EventKind::Exit);
          break;
        }
        case Kind::CodeBlock:
        case Kind::MetadataBlock:
        case Kind::HtmlBlock:
          enter(n, EventKind::Enter);
          line_events(cur, n.kind == Kind::HtmlBlock ? EventKind::Html : EventKind::Text);
          enter(n, EventKind::Exit);
          break;
        case Kind::Paragraph:
        case Kind::Heading:
        case Kind::TableCell:
          if (document) {
            flatten_leaf(cur);
            break;
          }
          [[fallthrough]];
        default:
          enter(n, EventKind::Enter);
          // The matching Exit event is pushed when the walk climbs back to this node after its
          // last child.
          if (n.first >= 0) {
            cur = n.first;
            entering = true;
            continue;
          }
          break;
      }
    }
    // Leaving `cur`.
    bool container =
        n.kind != Kind::Text && n.kind != Kind::SoftBreak && n.kind != Kind::HardBreak &&
        n.kind != Kind::Html && n.kind != Kind::TaskMarker && n.kind != Kind::CodeSpan &&
        n.kind != Kind::CodeBlock && n.kind != Kind::MetadataBlock && n.kind != Kind::HtmlBlock &&
        !(document && (n.kind == Kind::Paragraph || n.kind == Kind::Heading || n.kind == Kind::TableCell));
    // The kinds excluded above have either pushed their own Exit already or have none.
    if (container) enter(n, EventKind::Exit);
    if (with_root && cur == root) break;
    if (n.next >= 0) {
      cur = n.next;
      entering = true;
    } else {
      // `entering` stays false, so the parent gets its Exit on the next round instead of being
      // walked again. Without `with_root` the walk stops before the root gets one.
      cur = n.parent;
      if (cur == root && !with_root) break;
    }
  }
}

ParsedMarkdown BlockParser::events() {
  // Texts take about as many bytes as the source; blocks grow from a fraction of it.
  texts_.emplace(out_.storage, std::clamp<std::size_t>(text_.size() / 4, 4096, std::size_t{1} << 20));
  // Prose and ledgers take one event per five to six source bytes; room reserved and not used is
  // never touched.
  out_.events.reserve(tree_.nodes.size() * 2 + tree_.lines.size() + text_.size() / 5);
  flatten(tree_, doc_, true);
  // Moved only after the walk, because heading attributes are still written into the details while
  // leaves are flattened.
  out_.details = std::move(tree_.details);
  // The event texts point into heap blocks owned by `storage`; moving the result does not move
  // those blocks, so the views stay valid.
  return std::move(out_);
}

ParsedMarkdown BlockParser::run() {
  doc_ = tree_.add(Kind::Document);
  tip_ = doc_;
  node(doc_).end = text_.size();
  std::size_t pos = 0;
  // Returns where the next line starts and sets `content_end` before the line break. A line feed,
  // a carriage return or the pair each count as one break; the last line may have none.
  auto next_line = [&](std::size_t from, std::size_t& content_end) {
    std::size_t e = from;
    while (e < text_.size() && text_[e] != '\n' && text_[e] != '\r') ++e;
    content_end = e;
    if (e < text_.size() && text_[e] == '\r' && e + 1 < text_.size() && text_[e + 1] == '\n') return e + 2;
    return e < text_.size() ? e + 1 : e;
  };
  if (options_.metadata_block) {
    std::size_t end0 = 0;
    std::size_t after = next_line(0, end0);
    // Metadata is recognised only when the very first line is `---`.
    if (trim_spaces(text_.substr(0, end0)) == "---") {
      std::int32_t meta = tree_.add(Kind::MetadataBlock);
      std::size_t p = after;
      while (p < text_.size()) {
        std::size_t e = 0;
        std::size_t n = next_line(p, e);
        std::string_view t = trim_spaces(text_.substr(p, e - p));
        if (t == "---" || t == "...") {
          node(meta).begin = 0;
          node(meta).end = e;
          node(meta).open = false;
          // The block is attached only once its closing line is found. Otherwise `pos` is still 0
          // and the same lines are parsed as ordinary Markdown.
          tree_.append_child(doc_, meta);
          pos = n;
          line_number_ = 0;
          break;
        }
        tree_.push_line(meta, Line{p, e, 0});
        p = n;
      }
    }
  }
  while (pos < text_.size()) {
    std::size_t content_end = 0;
    std::size_t next = next_line(pos, content_end);
    line_start_ = pos;
    line_ = text_.substr(pos, content_end - pos);
    // In `- - - x` the blocker is the `x` at 6, so every marker before it skips the break scan. A
    // line of nothing but marks and white space has no blocker and is scanned.
    break_blocker_ = line_.find_last_not_of(" \t*-_");
    incorporate_line();
    pos = next;
  }
  while (tip_ >= 0) finalize(tip_);
  node(doc_).end = text_.size();
  // Inline text is parsed only now, when all paragraphs are closed and `refs_` is complete, so a
  // link may use a definition that comes later in the text.
  return events();
}

}  // namespace

ParsedMarkdown parse_markdown(std::string_view text, const MarkdownOptions& options) {
  // Offsets are 32-bit; nothing beyond them is read.
  text = text.substr(0, std::numeric_limits<std::uint32_t>::max());
  // A fresh parser for each call, since run() moves the results out of it.
  BlockParser parser(text, options);
  return parser.run();
}

}  // namespace kiv::source::markdown
