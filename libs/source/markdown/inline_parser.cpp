/*
 * Turns the text in subject_ into a tree of inline nodes in one left-to-right pass, choosing a
 * handler by the character at pos_. Emphasis runs and brackets first go in as ordinary text and
 * are also noted on two stacks; only when a pair matches does split_text cut the markers out of
 * the text node. Node ranges are positions in subject_ until the end of parse(), which maps them
 * to source positions. Reference definitions are read by the same scanning helpers through
 * start_references and parse_reference, and have to be in refs_ before a parse() that should
 * resolve them.
 */
#include "source/markdown/inline_parser.hpp"

#include <algorithm>
#include <bit>

#include "core/text.hpp"

namespace kiv::source::markdown::detail {

namespace {

// These are the characters parse_one has a case for. The two lists must agree: a character handled
// there but missing here would be swallowed in the middle of a text run by parse_string.
bool is_special(char c) {
  switch (c) {
    case '\n':
    case '\\':
    case '`':
    case '*':
    case '_':
    case '[':
    case ']':
    case '!':
    case '<':
    case '&':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Finds the last piece starting at or before the position, which needs pieces_ sorted by at. In a
// piece with at 10 and source 50, position 13 maps to 53, or to 50 if the piece is fixed.
// Positions before the first piece map to its source, and with no pieces the result is 0.
std::size_t InlineParser::map_begin(std::size_t at) const {
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), at,
                             [](std::size_t a, const Piece& p) { return a < p.at; });
  if (it == pieces_.begin()) return pieces_.empty() ? 0 : pieces_.front().source;
  --it;
  return it->fixed ? it->source : it->source + (at - it->at);
}

// Maps the last byte and adds one, because the end itself may already belong to the next piece.
// With pieces 0 to source 2 and 5 to source 10, the range 0 to 5 ends at 7, not at 10.
std::size_t InlineParser::map_end(std::size_t begin, std::size_t end) const {
  if (end <= begin) return map_begin(begin);
  return map_begin(end - 1) + 1;
}

std::int32_t InlineParser::text_node(std::size_t begin, std::size_t end, std::string_view literal) {
  // Plain text that continues the previous plain text node grows it instead of adding a node,
  // so runs of characters that open nothing stay one node.
  bool plain = end - begin == literal.size();
  std::int32_t last = tree_.nodes[block_].last;
  if (plain && last >= 0 && last == mergeable_text_) {
    Node& prev = tree_.nodes[last];
    // Growing in place works only if the new text follows directly in subject_ and the node's
    // literal is the last thing in the shared literal buffer.
    if (prev.end == begin && prev.literal.at + prev.literal.size == tree_.literals.size()) {
      tree_.literals.append(literal);
      prev.literal.size += static_cast<std::uint32_t>(literal.size());
      prev.end = end;
      return last;
    }
  }
  std::int32_t n = tree_.add(Kind::Text);
  // A literal of another length than its source, such as an escape, breaks the one-to-one match of
  // positions and bytes that split_text counts on, so such a node is never grown.
  mergeable_text_ = plain ? n : -1;
  tree_.nodes[n].begin = begin;
  tree_.nodes[n].end = end;
  tree_.set_literal(n, literal);
  return append(n);
}

// Cuts the range of size bytes at position at out of a plain text node and returns the node that
// holds it. Cutting 2 bytes at 4 from a node covering 0 to 10 leaves 0 to 4 in the old node and
// adds 4 to 6 and 6 to 10. If the range starts where the node starts, the old node itself becomes
// the result.
std::int32_t InlineParser::split_text(std::int32_t node, std::size_t at, std::size_t size) {
  Node& t = tree_.nodes[node];
  // The fields are copied out because piece() adds nodes, after which the reference t may no
  // longer be valid.
  const std::uint32_t begin = t.begin, end = t.end, literal = t.literal.at;
  const std::int32_t origin = t.literal.origin;
  std::int32_t chain = t.literal.next_piece;
  auto piece = [&](std::size_t from, std::size_t to) {
    std::int32_t n = tree_.add(Kind::Text);
    Node& p = tree_.nodes[n];
    p.begin = static_cast<std::uint32_t>(from);
    p.end = static_cast<std::uint32_t>(to);
    // Pieces share the literal bytes of the original node, so no text is copied; the offset within
    // the range is also the offset within the literal.
    p.literal.at = static_cast<std::uint32_t>(literal + (from - begin));
    p.literal.size = static_cast<std::uint32_t>(to - from);
    p.literal.origin = origin;
    p.literal.next_piece = chain;
    p.literal.cursor = -1;
    chain = n;
    return n;
  };
  // The right-hand piece is made first so that each new piece can point to the one after it, which
  // keeps the chain in text order.
  if (at + size < end) tree_.insert_after(node, piece(at + size, end));
  std::int32_t middle = node;
  if (at > begin) {
    middle = piece(at, at + size);
    tree_.insert_after(node, middle);
  }
  Node& first = tree_.nodes[node];
  first.end = static_cast<std::uint32_t>(at > begin ? at : at + size);
  first.literal.size = first.end - begin;
  first.literal.next_piece = chain;
  mergeable_text_ = -1;
  return middle;
}

// Finds the piece that now holds a position after the node noted earlier may have been split. The
// position must not lie before the hint and must still be inside one of the pieces, or the walk
// along next_piece has no end to stop at.
std::int32_t InlineParser::piece_at(std::int32_t hint, std::size_t at) {
  auto holds = [&](std::int32_t n) { return tree_.nodes[n].begin <= at && at < tree_.nodes[n].end; };
  if (holds(hint)) return hint;
  // Pieces are chained in text order; start from the one found last when it lies closer.
  Node& origin = tree_.nodes[tree_.nodes[hint].literal.origin];
  std::int32_t from = hint;
  std::int32_t cursor = origin.literal.cursor;
  if (tree_.nodes[cursor].begin <= at && tree_.nodes[cursor].begin > tree_.nodes[hint].begin) from = cursor;
  while (!holds(from)) from = tree_.nodes[from].literal.next_piece;
  // The cursor is kept on the origin node alone, so lookups from different hints in the same text
  // all profit from the last one.
  origin.literal.cursor = from;
  return from;
}

std::int32_t InlineParser::append(std::int32_t node) {
  tree_.append_child(block_, node);
  return node;
}

std::uint32_t InlineParser::add_detail(std::int32_t node) {
  details_.emplace_back();
  tree_.nodes[node].detail = static_cast<std::uint32_t>(details_.size() - 1);
  return tree_.nodes[node].detail;
}

// Resets all state tied to the previous text, since the memos for backticks, parentheses and HTML
// hold positions or facts about subject_ and would give wrong answers for another one. refs_ is
// left as it is, so definitions collected earlier stay usable.
void InlineParser::parse() {
  tree_.nodes.clear();
  tree_.literals.clear();
  tree_.code_spans.clear();
  block_ = tree_.add(Kind::Paragraph);
  pos_ = 0;
  delimiters_.clear();
  top_delimiter_ = -1;
  brackets_.clear();
  links_inactive_below_ = 0;
  html_memo_ = {};
  paren_stretch_ = {};
  last_tick_run_.clear();
  ticks_scanned_ = false;
  mergeable_text_ = -1;
  bracket_count_ = 0;
  // Room for every run of link openers up front: the stack then grows without copying, which
  // matters for texts that are nothing but openers.
  std::size_t openers = 0;
  char before = '\0';
  for (char c : subject_) {
    // Counts runs rather than characters, as parse_open_bracket folds adjacent openers into one
    // entry: "a[[[b[" counts as 2.
    if (c != before) openers += c == '[';
    before = c;
  }
  brackets_.reserve(openers);
  std::size_t first_new = tree_.nodes.size();
  while (!at_end()) parse_one();
  // Emphasis outside links is settled here, while ranges are still subject_ positions, because
  // split_text and piece_at compare against those.
  process_emphasis(-1);
  for (std::size_t i = first_new; i < tree_.nodes.size(); ++i) {
    Node& n = tree_.nodes[i];
    std::size_t b = map_begin(n.begin);
    std::size_t e = map_end(n.begin, n.end);
    n.begin = static_cast<std::uint32_t>(b);
    n.end = static_cast<std::uint32_t>(e);
    if (n.kind == Kind::CodeSpan) {
      CodeSpanRange& inner = tree_.code_spans[n.detail];
      // The inner start is mapped into a separate variable first, because map_end still needs the
      // unmapped one.
      std::size_t ib = map_begin(inner.inner_begin);
      inner.inner_end = map_end(inner.inner_begin, inner.inner_end);
      inner.inner_begin = ib;
    }
  }
}

// Each case has to move pos_ forward, or the loop in parse() would not end. parse_less_than leaves
// pos_ alone when it returns false, so that case writes the character as text itself.
void InlineParser::parse_one() {
  char c = peek();
  switch (c) {
    case '\n':
      parse_newline();
      break;
    case '\\':
      parse_backslash();
      break;
    case '`':
      parse_backticks();
      break;
    case '*':
    case '_':
      parse_delimiters(c);
      break;
    case '[':
      parse_open_bracket(false);
      break;
    case '!':
      if (pos_ + 1 < subject_.size() && subject_[pos_ + 1] == '[') {
        parse_open_bracket(true);
      } else {
        text_node(pos_, pos_ + 1, "!");
        ++pos_;
      }
      break;
    case ']':
      parse_close_bracket();
      break;
    case '<':
      if (!parse_less_than()) {
        text_node(pos_, pos_ + 1, "<");
        ++pos_;
      }
      break;
    case '&':
      parse_entity();
      break;
    default:
      parse_string();
      break;
  }
}

void InlineParser::parse_string() {
  std::size_t start = pos_;
  while (pos_ < subject_.size() && !is_special(subject_[pos_])) ++pos_;
  // Guarantees progress if the very first character is one that stops the run.
  if (pos_ == start) ++pos_;
  text_node(start, pos_, std::string_view(subject_).substr(start, pos_ - start));
}

// Trailing spaces of the previous text decide the kind of break and are cut off in either case.
// For "foo  " followed by a newline at 5, the text shrinks to 0 to 3 and a hard break covers 3 to
// 6. A single space is dropped too, but gives a soft break that covers just the newline.
void InlineParser::parse_newline() {
  std::size_t newline_at = pos_;
  ++pos_;
  std::int32_t last = tree_.nodes[block_].last;
  Kind kind = Kind::SoftBreak;
  std::size_t begin = newline_at;
  if (last >= 0 && tree_.nodes[last].kind == Kind::Text) {
    Node& t = tree_.nodes[last];
    std::string_view literal = tree_.literal(last);
    // The same number is taken from the literal and from the range below, which is right only
    // while both have the same length and the text reaches up to the newline.
    bool plain = t.end - t.begin == literal.size() && t.end == newline_at;
    if (plain && !literal.empty() && literal.back() == ' ') {
      std::size_t spaces = 0;
      while (spaces < literal.size() && literal[literal.size() - 1 - spaces] == ' ') ++spaces;
      if (spaces >= 2) {
        kind = Kind::HardBreak;
        begin = newline_at - spaces;
      }
      t.literal.size -= static_cast<std::uint32_t>(spaces);
      t.end -= static_cast<std::uint32_t>(spaces);
    }
  }
  std::int32_t br = tree_.add(kind);
  tree_.nodes[br].begin = begin;
  tree_.nodes[br].end = newline_at + 1;
  append(br);
  while (pos_ < subject_.size() && scan::is_space_or_tab(subject_[pos_])) ++pos_;
}

// The escaped character is consumed here, so it cannot open or close anything. An escaped star
// becomes a node with a two-byte range and a one-byte literal; before anything but a newline or
// ASCII punctuation, the backslash stands for itself.
void InlineParser::parse_backslash() {
  std::size_t start = pos_;
  ++pos_;
  char c = peek();
  if (c == '\n') {
    ++pos_;
    std::int32_t br = tree_.add(Kind::HardBreak);
    tree_.nodes[br].begin = start;
    tree_.nodes[br].end = pos_;
    append(br);
    while (pos_ < subject_.size() && scan::is_space_or_tab(subject_[pos_])) ++pos_;
  } else if (!at_end() && scan::is_ascii_punctuation(c)) {
    ++pos_;
    text_node(start, pos_, std::string_view(subject_).substr(pos_ - 1, 1));
  } else {
    text_node(start, pos_, "\\");
  }
}

void InlineParser::parse_backticks() {
  std::size_t start = pos_;
  while (pos_ < subject_.size() && subject_[pos_] == '`') ++pos_;
  std::size_t run = pos_ - start;
  std::size_t after_open = pos_;
  bool can_skip = false;
  if (ticks_scanned_) {
    auto it = last_tick_run_.find(run);
    // The recorded position is the last run of this length, so if it is not past the current one
    // there is nothing left to close with. In "``a`b" the first run fails and records length 1 at
    // 3; the single backtick at 3 then skips its scan.
    can_skip = it == last_tick_run_.end() || it->second <= start;
  }
  if (!can_skip) {
    std::size_t p = after_open;
    while (p < subject_.size()) {
      if (subject_[p] != '`') {
        ++p;
        continue;
      }
      std::size_t s = p;
      while (p < subject_.size() && subject_[p] == '`') ++p;
      std::size_t len = p - s;
      // Only a run of exactly the same length closes the span; shorter and longer ones are part of
      // the content.
      if (len == run) {
        std::string content = subject_.substr(after_open, s - after_open);
        for (char& ch : content)
          if (ch == '\n') ch = ' ';
        std::size_t inner_b = after_open, inner_e = s;
        // One space is removed from each side, unless the content is all spaces, so that content
        // can begin or end with a backtick. Newlines have already become spaces and count here,
        // and the inner range shrinks along with the content.
        if (content.size() >= 2 && content.front() == ' ' && content.back() == ' ' &&
            content.find_first_not_of(' ') != std::string::npos) {
          content = content.substr(1, content.size() - 2);
          ++inner_b;
          --inner_e;
        }
        std::int32_t n = tree_.add(Kind::CodeSpan);
        Node& node = tree_.nodes[n];
        node.begin = start;
        node.end = p;
        node.detail = static_cast<std::uint32_t>(tree_.code_spans.size());
        tree_.code_spans.push_back(CodeSpanRange{inner_b, inner_e});
        tree_.set_literal(n, content);
        append(n);
        pos_ = p;
        return;
      }
    }
    // Nothing closed this run: record where every run length last occurs, so later openers of
    // a length that never occurs again fail without another scan.
    if (!ticks_scanned_) {
      std::size_t q = after_open;
      while (q < subject_.size()) {
        if (subject_[q] != '`') {
          ++q;
          continue;
        }
        std::size_t s = q;
        while (q < subject_.size() && subject_[q] == '`') ++q;
        last_tick_run_[q - s] = s;
      }
      ticks_scanned_ = true;
    }
  }
  text_node(start, after_open, std::string_view(subject_).substr(start, run));
}

// Whether a run can open or close depends on the code points on both sides, with the end of the
// text counting as a newline. In "a_b" the run could do both by position, which the stricter rule
// for underscores turns into neither, while "a*b" keeps both.
void InlineParser::parse_delimiters(char c) {
  std::size_t start = pos_;
  while (pos_ < subject_.size() && subject_[pos_] == c) ++pos_;
  int count = static_cast<int>(pos_ - start);
  char32_t before = scan::code_point_before(subject_, start);
  char32_t after = '\n';
  if (pos_ < subject_.size()) {
    std::size_t len = 0;
    after = core::text::decode_utf8(subject_, pos_, &len);
  }
  bool after_ws = scan::is_unicode_whitespace(after);
  bool after_punct = scan::is_unicode_punctuation(after);
  bool before_ws = scan::is_unicode_whitespace(before);
  bool before_punct = scan::is_unicode_punctuation(before);
  bool left = !after_ws && (!after_punct || before_ws || before_punct);
  bool right = !before_ws && (!before_punct || after_ws || after_punct);
  bool can_open, can_close;
  if (c == '_') {
    can_open = left && (!right || before_punct);
    can_close = right && (!left || after_punct);
  } else {
    can_open = left;
    can_close = right;
  }
  // The run stays inside the surrounding plain text; emphasis that uses it cuts it out.
  std::int32_t node = text_node(start, pos_, std::string_view(subject_).substr(start, pos_ - start));
  if (can_open || can_close) {
    Delimiter d;
    d.ch = c;
    d.pos = static_cast<std::uint32_t>(start);
    d.count = static_cast<std::uint32_t>(count);
    // Kept apart from count, which falls as characters are used, because the matching rule in
    // process_emphasis depends on the original run length.
    d.original_mod3 = static_cast<std::uint8_t>(count % 3);
    d.node = node;
    d.prev = top_delimiter_;
    d.can_open = can_open;
    d.can_close = can_close;
    delimiters_.push(d);
    int index = static_cast<int>(delimiters_.size() - 1);
    if (top_delimiter_ >= 0) delimiters_[top_delimiter_].next = index;
    top_delimiter_ = index;
  }
}

// Only the links of the neighbours change. The entry stays in storage, so the indexes held by
// other delimiters and by brackets remain valid.
void InlineParser::remove_delimiter(int d) {
  Delimiter& del = delimiters_[d];
  if (del.prev >= 0) delimiters_[del.prev].next = del.next;
  if (del.next >= 0)
    delimiters_[del.next].prev = del.prev;
  else
    top_delimiter_ = del.prev;
}

// Walks forward over possible closers and for each looks back for the nearest fitting opener.
// stack_bottom is the delimiter to stop at, or -1 for the whole stack; everything above it is gone
// from the stack on return, so text inside a link cannot pair with text outside.
void InlineParser::process_emphasis(int stack_bottom) {
  // Only the delimiters above the bottom take part, so a link's close walks those inside its text
  // and never the stack below its opener, which holds every delimiter of the paragraph so far.
  int closer = top_delimiter_;
  while (closer >= 0 && closer != stack_bottom && delimiters_[closer].prev != stack_bottom)
    closer = delimiters_[closer].prev;
  if (closer == stack_bottom) return;
  // For each class of closer, the place below which an earlier search found no opener. Without it,
  // long rows of unmatched closers would walk the same stretch of the stack again and again.
  int openers_bottom[2][2][3];
  for (auto& a : openers_bottom)
    for (auto& b : a)
      for (int& x : b) x = stack_bottom;
  while (closer >= 0) {
    Delimiter& cl = delimiters_[closer];
    // Delimiters are met here in text order, each before it can serve as an opener.
    cl.node = piece_at(cl.node, cl.pos);
    if (!cl.can_close) {
      closer = cl.next;
      continue;
    }
    int& bottom = openers_bottom[cl.ch == '*' ? 1 : 0][cl.can_open ? 1 : 0][cl.original_mod3];
    int opener = cl.prev;
    bool found = false;
    while (opener >= 0 && opener != stack_bottom && opener != bottom) {
      const Delimiter& op = delimiters_[opener];
      // If either run could both open and close, lengths that add up to a multiple of three do not
      // match unless both are such multiples. In "*foo**bar*" the middle run of 2 is refused by
      // the opener of 1, so the outer stars pair up.
      bool odd = (cl.can_open || op.can_close) && cl.original_mod3 != 0 &&
                 (op.original_mod3 + cl.original_mod3) % 3 == 0;
      if (op.ch == cl.ch && op.can_open && !odd) {
        found = true;
        break;
      }
      opener = op.prev;
    }
    int old_closer = closer;
    if (found) {
      Delimiter& op = delimiters_[opener];
      // Two characters make Strong and one makes Emphasis. For "***a***" the first round uses two
      // on each side, and the one left over on each side then wraps an Emphasis around that
      // Strong.
      std::uint32_t use = cl.count >= 2 && op.count >= 2 ? 2 : 1;
      // The characters used are the last of the opener's run and the first of the closer's.
      std::int32_t open_used = split_text(op.node, op.pos + op.count - use, use);
      op.count -= use;
      // The closer is looked up again because it may share a text node with the opener, and
      // cutting the opener out has just moved it to a later piece.
      std::int32_t close_used = split_text(piece_at(cl.node, cl.pos), cl.pos, use);
      cl.pos += use;
      cl.count -= use;
      // What is left of the closing run begins the piece right after the one cut out.
      if (cl.count > 0) cl.node = tree_.nodes[close_used].literal.next_piece;
      std::int32_t emph = tree_.add(use == 1 ? Kind::Emphasis : Kind::Strong);
      tree_.nodes[emph].begin = tree_.nodes[open_used].begin;
      tree_.nodes[emph].end = tree_.nodes[close_used].end;
      std::int32_t tmp = tree_.nodes[open_used].next;
      while (tmp >= 0 && tmp != close_used) {
        std::int32_t next = tree_.nodes[tmp].next;
        tree_.unlink(tmp);
        tree_.append_child(emph, tmp);
        tmp = next;
      }
      tree_.insert_after(open_used, emph);
      tree_.unlink(open_used);
      tree_.unlink(close_used);
      // Delimiters between opener and closer can no longer match anything.
      delimiters_[opener].next = closer;
      delimiters_[closer].prev = opener;
      if (delimiters_[opener].count == 0) remove_delimiter(opener);
      // A closer with characters left stays current and searches again for another opener.
      if (delimiters_[closer].count == 0) {
        int next = delimiters_[closer].next;
        remove_delimiter(closer);
        closer = next;
      }
    } else {
      closer = delimiters_[closer].next;
      bottom = delimiters_[old_closer].prev;
      // A run that found no opener and cannot open one itself has no further use; its characters
      // simply stay text.
      if (!delimiters_[old_closer].can_open) remove_delimiter(old_closer);
    }
  }
  while (top_delimiter_ >= 0 && top_delimiter_ != stack_bottom) remove_delimiter(top_delimiter_);
}

// Removes one opener, which may be just the last of a folded run. bracket_count_ counts single
// openers, not stack entries.
void InlineParser::pop_bracket() {
  Bracket& top = brackets_.back();
  if (top.count > 1) {
    --top.count;
    top.bracket_after = true;  // the opener that closed came after the new top
  } else {
    brackets_.pop_back();
  }
  --bracket_count_;
}

void InlineParser::parse_open_bracket(bool image) {
  std::size_t start = pos_;
  pos_ += image ? 2 : 1;
  // The opener stays inside the surrounding plain text until a link needs it as a node of its
  // own, so that runs of openers that never close cost no node each.
  std::int32_t node = text_node(start, pos_, image ? "![" : "[");
  // Openers below the mark stay inactive; a new one at or below it is fresh.
  links_inactive_below_ = std::min(links_inactive_below_, bracket_count_);
  ++bracket_count_;
  // For images too the index is that of the square bracket, so label text starts at index + 1 in
  // both cases.
  std::uint32_t index = static_cast<std::uint32_t>(image ? start + 1 : start);
  if (!brackets_.empty()) {
    Bracket& top = brackets_.back();
    // Openers can share an entry only if they lie side by side in the same text node with no
    // delimiter pushed between them, as node and previous_delimiter are stored once for the whole
    // run.
    if (!image && !top.image && top.node == node && top.previous_delimiter == top_delimiter_ &&
        top.index + top.count == index) {
      ++top.count;
      top.bracket_after = false;
      return;
    }
    top.bracket_after = true;
  }
  Bracket b;
  b.node = node;
  // Marks where the delimiters inside the link text begin, so that closing the link resolves those
  // and no others.
  b.previous_delimiter = top_delimiter_;
  b.index = index;
  b.image = image;
  brackets_.push_back(b);
}

// Skips spaces and tabs with at most one newline among them, so it does not cross a blank line.
// Callers compare pos_ to learn whether anything was skipped.
bool InlineParser::spnl() {
  while (pos_ < subject_.size() && scan::is_space_or_tab(subject_[pos_])) ++pos_;
  if (pos_ < subject_.size() && subject_[pos_] == '\n') {
    ++pos_;
    while (pos_ < subject_.size() && scan::is_space_or_tab(subject_[pos_])) ++pos_;
  }
  return true;
}

// Reads either the form in angle brackets or a bare one. On failure pos_ and out are unchanged, so
// the caller can try something else from the same place.
bool InlineParser::link_destination(std::string& out) {
  std::size_t start = pos_;
  if (peek() == '<') {
    std::size_t p = pos_ + 1;
    while (p < subject_.size()) {
      char c = subject_[p];
      if (c == '\\' && p + 1 < subject_.size() && scan::is_ascii_punctuation(subject_[p + 1])) {
        p += 2;
      } else if (c == '>') {
        out = scan::unescape(std::string_view(subject_).substr(start + 1, p - start - 1));
        pos_ = p + 1;
        return true;
      } else if (c == '<' || c == '\n') {
        return false;
      } else {
        ++p;
      }
    }
    return false;
  }
  // Inside a stretch known to hold no `)`, backslash or space, a destination fails exactly when
  // more openers than allowed follow its start there.
  if (start >= paren_stretch_.from && start < paren_stretch_.until) {
    // Openers between the old and the new start no longer count. The stretch only shrinks from the
    // left, and a start before it takes the full walk below.
    for (std::size_t q = paren_stretch_.from; q < start; ++q) paren_stretch_.opens -= subject_[q] == '(';
    paren_stretch_.from = start;
    if (paren_stretch_.opens > static_cast<std::size_t>(kMaxDestinationParens)) return false;
  }
  auto stops_stretch = [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return c == ')' || c == '\\' || u <= 0x20 || u == 0x7F;
  };
  int parens = 0;
  std::size_t p = pos_;
  while (p < subject_.size()) {
    char c = subject_[p];
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\' && p + 1 < subject_.size() && scan::is_ascii_punctuation(subject_[p + 1])) {
      p += 2;
    } else if (c == '(') {
      if (++parens > kMaxDestinationParens) {
        bool plain = std::none_of(subject_.begin() + static_cast<std::ptrdiff_t>(start),
                                  subject_.begin() + static_cast<std::ptrdiff_t>(p), stops_stretch);
        if (plain) {
          // Remember how far the stretch without `)` reaches, so that later starts inside it fail
          // without walking it again.
          std::size_t q = p;
          // No parenthesis was closed in a plain stretch, so the nesting depth equals the number
          // of openers seen so far.
          std::size_t opens = static_cast<std::size_t>(parens);
          while (q + 1 < subject_.size() && !stops_stretch(subject_[q + 1])) opens += subject_[++q] == '(';
          paren_stretch_ = {start, q + 1, opens};
        }
        return false;
      }
      ++p;
    } else if (c == ')') {
      // A closing parenthesis without a partner belongs to the link, not to the destination: in
      // "(a(b))" the destination is "a(b)".
      if (parens < 1) break;
      --parens;
      ++p;
    } else if (u <= 0x20 || u == 0x7F) {
      break;
    } else {
      ++p;
    }
  }
  // An empty bare destination is accepted only directly before a closing parenthesis.
  if (p == start && !(p < subject_.size() && subject_[p] == ')')) return false;
  if (parens != 0) return false;
  out = scan::unescape(std::string_view(subject_).substr(start, p - start));
  pos_ = p;
  return true;
}

// Reads a title up to the character that matches its opener; newlines are allowed, and a title in
// parentheses may not hold another unescaped opening one. pos_ moves only on success.
bool InlineParser::link_title(std::string& out) {
  char open = peek();
  char close;
  if (open == '"' || open == '\'')
    close = open;
  else if (open == '(')
    close = ')';
  else
    return false;
  std::size_t p = pos_ + 1;
  while (p < subject_.size()) {
    char c = subject_[p];
    if (c == '\\' && p + 1 < subject_.size()) {
      p += 2;
    } else if (c == close) {
      out = scan::unescape(std::string_view(subject_).substr(pos_ + 1, p - pos_ - 1));
      pos_ = p + 1;
      return true;
    } else if (open == '(' && c == '(') {
      return false;
    } else {
      ++p;
    }
  }
  return false;
}

// Returns the length of the label with both brackets, or 0 if there is none, and leaves pos_
// alone. The closing bracket may be at most 1000 bytes after the opening one, which leaves 999 for
// the content; an unescaped opening bracket inside ends the attempt.
std::size_t InlineParser::link_label() {
  if (peek() != '[') return 0;
  std::size_t p = pos_ + 1;
  while (p < subject_.size() && p - pos_ <= 1000) {
    char c = subject_[p];
    if (c == '\\' && p + 1 < subject_.size()) {
      p += 2;
    } else if (c == '[') {
      return 0;
    } else if (c == ']') {
      return p + 1 - pos_ > 1001 ? 0 : p + 1 - pos_;
    } else {
      ++p;
    }
  }
  return 0;
}

// Tries the inline form in parentheses first, then a reference, and otherwise writes the bracket
// as text and drops its opener. On a match, everything after the opener moves into the new link or
// image node.
void InlineParser::parse_close_bracket() {
  std::size_t bracket_at = pos_;
  ++pos_;
  std::size_t after_bracket = pos_;
  if (brackets_.empty()) {
    text_node(bracket_at, pos_, "]");
    return;
  }
  Bracket opener = brackets_.back();
  opener.index += opener.count - 1;  // the last opener of the run
  // bracket_count_ - 1 is the position of this opener among those waiting. In "[a [b](u) c](v)"
  // the inner link sets the mark to 1, so the outer opener at 0 is inactive and stays text. Images
  // are exempt.
  bool active = opener.image || bracket_count_ - 1 >= links_inactive_below_;
  if (!active) {
    text_node(bracket_at, pos_, "]");
    pop_bracket();
    return;
  }
  bool matched = false;
  std::string destination, title;
  if (peek() == '(') {
    ++pos_;
    spnl();
    if (link_destination(destination)) {
      std::size_t after_dest = pos_;
      spnl();
      // A title counts only if whitespace separates it from the destination.
      if (pos_ > after_dest && (scan::is_space_or_tab(subject_[pos_ - 1]) || subject_[pos_ - 1] == '\n')) {
        std::size_t before_title = pos_;
        if (!link_title(title)) pos_ = before_title;
      }
      spnl();
      if (peek() == ')') {
        ++pos_;
        matched = true;
      }
    } else if (peek() == ')') {
      // "[a]()": an empty destination.
      ++pos_;
      matched = true;
    }
    if (!matched) {
      pos_ = after_bracket;
      destination.clear();
      title.clear();
    }
  }
  if (!matched) {
    std::size_t before_label = pos_;
    std::size_t n = link_label();
    std::string label;
    bool have_label = false;
    // "[foo][bar]" looks up "bar", while "[foo][]" and "[foo]" look up the text between the
    // brackets. That text is used only if no other opener came after this one, since a label
    // cannot contain brackets. An unknown "bar" does not fall back to "foo".
    if (n > 2) {
      label = subject_.substr(before_label + 1, n - 2);
      have_label = true;
    } else if (!opener.bracket_after) {
      label = subject_.substr(opener.index + 1, bracket_at - opener.index - 1);
      have_label = true;
    }
    if (n == 0)
      pos_ = after_bracket;
    else
      pos_ = before_label + n;
    if (have_label && label.size() <= 999) {
      if (const ReferenceDefinition* found = refs_.find(scan::normalize_label(label))) {
        destination = found->destination;
        title = found->title;
        matched = true;
      }
    }
    if (!matched) pos_ = after_bracket;
  }
  if (!matched) {
    pop_bracket();
    pos_ = after_bracket;
    text_node(bracket_at, pos_, "]");
    return;
  }
  std::int32_t link = tree_.add(opener.image ? Kind::Image : Kind::Link);
  std::uint32_t d = add_detail(link);
  details_[d].destination = std::move(destination);
  details_[d].title = std::move(title);
  // Links or emphasis closed in the meantime may have split the opener's text node, so the piece
  // holding it is looked up before cutting.
  std::int32_t opener_node = split_text(piece_at(opener.node, opener.index),
                                        opener.image ? opener.index - 1 : opener.index, opener.image ? 2 : 1);
  tree_.nodes[link].begin = tree_.nodes[opener_node].begin;
  tree_.nodes[link].end = static_cast<std::uint32_t>(pos_);
  std::int32_t tmp = tree_.nodes[opener_node].next;
  while (tmp >= 0) {
    std::int32_t next = tree_.nodes[tmp].next;
    tree_.unlink(tmp);
    tree_.append_child(link, tmp);
    tmp = next;
  }
  append(link);
  // Runs after the link text has moved, so new emphasis nodes are put beside their markers inside
  // the link. In "*a [b* c](u)" the inner star finds no opener above the bottom and stays text.
  process_emphasis(opener.previous_delimiter);
  pop_bracket();
  tree_.unlink(opener_node);
  // No links inside links: every link opener still waiting becomes plain text.
  if (!opener.image) links_inactive_below_ = bracket_count_;
}

// Tries a URI, then an email address, then inline HTML. The lengths include both angle brackets,
// hence the n - 2 for the target, which serves unchanged as the visible text.
bool InlineParser::parse_less_than() {
  std::size_t start = pos_;
  std::size_t n = scan::uri_autolink(subject_, pos_);
  bool email = false;
  if (n == 0) {
    n = scan::email_autolink(subject_, pos_);
    email = n > 0;
  }
  if (n > 0) {
    std::string target = subject_.substr(start + 1, n - 2);
    std::int32_t link = tree_.add(Kind::Link);
    std::uint32_t d = add_detail(link);
    details_[d].destination = email ? "mailto:" + target : target;
    tree_.nodes[link].begin = start;
    tree_.nodes[link].end = start + n;
    append(link);
    std::int32_t t = tree_.add(Kind::Text);
    tree_.nodes[t].begin = start + 1;
    tree_.nodes[t].end = start + n - 1;
    tree_.set_literal(t, target);
    tree_.append_child(link, t);
    pos_ += n;
    return true;
  }
  n = scan::inline_html(subject_, pos_, html_memo_);
  if (n == 0) return false;
  std::int32_t h = tree_.add(Kind::Html);
  tree_.nodes[h].begin = start;
  tree_.nodes[h].end = start + n;
  tree_.set_literal(h, std::string_view(subject_).substr(start, n));
  append(h);
  pos_ += n;
  return true;
}

// The decoded text goes straight into a text node, so a character written as an entity never acts
// as syntax.
void InlineParser::parse_entity() {
  std::string out;
  std::size_t n = scan::entity(subject_, pos_, out);
  if (n == 0) {
    text_node(pos_, pos_ + 1, "&");
    ++pos_;
    return;
  }
  text_node(pos_, pos_ + n, out);
  pos_ += n;
}

// Has to come before parse_reference, and replaces the same subject_ that parse() reads. The memos
// belong to the old text and are cleared with it.
void InlineParser::start_references(std::string text) {
  subject_ = std::move(text);
  html_memo_ = {};
  paren_stretch_ = {};
}

// Reads one definition starting at the given position, adds it to refs_ and returns the position
// after its line, or 0 if there is none.
std::size_t InlineParser::parse_reference(std::size_t at) {
  pos_ = at;
  std::size_t n = link_label();
  if (n == 0) return 0;
  std::string raw_label = subject_.substr(at + 1, n - 2);
  pos_ = at + n;
  if (peek() != ':') return 0;
  ++pos_;
  spnl();
  std::string destination;
  if (at_end() || !link_destination(destination)) return 0;
  std::size_t before_title = pos_;
  spnl();
  std::string title;
  bool has_title = false;
  if (pos_ != before_title) {
    if (link_title(title))
      has_title = true;
    else
      pos_ = before_title;
  } else {
    pos_ = before_title;
  }
  auto at_line_end = [&]() {
    std::size_t p = pos_;
    while (p < subject_.size() && scan::is_space_or_tab(subject_[p])) ++p;
    if (p >= subject_.size()) {
      pos_ = p;
      return true;
    }
    if (subject_[p] == '\n') {
      pos_ = p + 1;
      return true;
    }
    return false;
  };
  // Text after the title spoils the title but not always the definition. If the title stood on the
  // next line, the definition ends after the destination and that line is left unread; on the same
  // line the whole definition fails.
  if (!at_line_end()) {
    if (!has_title) return 0;
    has_title = false;
    title.clear();
    pos_ = before_title;
    if (!at_line_end()) return 0;
  }
  std::string label = scan::normalize_label(raw_label);
  if (label.empty()) return 0;
  refs_.add(std::move(label), ReferenceDefinition{std::move(destination), std::move(title)});
  return pos_;
}

void ReferenceMap::reserve(std::size_t count) {
  // Growing at least twofold keeps repeated calls with slowly rising counts from moving all
  // entries each time.
  if (count > entries_.capacity()) entries_.reserve(std::max(count, entries_.capacity() * 2));
  index_.reserve(count, [this](uint32_t n) -> std::string_view { return entries_[n].label; });
}

// Expects a label already passed through normalize_label, as stored by parse_reference. The
// pointer leads into entries_ and may dangle after a later add or reserve.
const ReferenceDefinition* ReferenceMap::find(std::string_view label) const {
  const uint32_t at =
      index_.find(label, [this](uint32_t n) -> std::string_view { return entries_[n].label; });
  return at == core::HashIndex::kNone ? nullptr : &entries_[at].definition;
}

// The first definition of a label wins: after "/x" and then "/y" for the same label, find still
// gives "/x". The index stores only entry numbers, so an entry must be appended for each
// successful insert.
void ReferenceMap::add(std::string label, ReferenceDefinition definition) {
  const bool added =
      index_.insert(label, [this](uint32_t n) -> std::string_view { return entries_[n].label; }).second;
  if (added) entries_.push_back(Entry{std::move(label), std::move(definition)});
}

}  // namespace kiv::source::markdown::detail
