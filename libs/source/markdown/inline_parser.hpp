// The inline pass: turns the text of a paragraph, heading or table cell into inline nodes
// (emphasis, links, code spans, raw HTML, text), and reads link reference definitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/hash_index.hpp"
#include "source/markdown/syntax_scan.hpp"
#include "source/markdown/syntax_tree.hpp"

namespace kiv::source::markdown::detail {

// Link reference definitions by normalised label; the first definition of a label holds. The
// definitions sit in one list with an open-addressing index over it: a document of a great many
// definitions makes a few large blocks rather than a node each, and a lookup reads one slot and,
// on a matching hash, its entry.
class ReferenceMap {
 public:
  // Room for `count` definitions in all, so that a paragraph of definitions does not regrow.
  void reserve(std::size_t count);
  std::size_t size() const { return entries_.size(); }
  const ReferenceDefinition* find(std::string_view label) const;
  // Records the definition unless its label already has one.
  void add(std::string label, ReferenceDefinition definition);

 private:
  struct Entry {
    std::string label;
    ReferenceDefinition definition;
  };
  std::vector<Entry> entries_;
  core::HashIndex index_;  // of entries_, by label
};

// Maps positions of a leaf's joined text back to source bytes: piecewise, each piece starting at
// `at` in the text and `source` in the input; a `fixed` piece (spaces standing for a tab) maps
// every position to the tab's byte.
struct Piece {
  std::size_t at = 0;
  std::size_t source = 0;
  bool fixed = false;
};

// Parses one leaf's text at a time into a scratch tree that the next leaf reuses: the tree's root
// (node 0) holds the inline nodes. Link details go to the document's detail list.
class InlineParser {
 public:
  InlineParser(std::vector<ElementDetail>& details, ReferenceMap& refs) : details_(details), refs_(refs) {}

  // Link reference definitions: `start_references` takes a paragraph's text; each
  // `parse_reference(at)` reads one definition starting at byte `at`, records it unless its label
  // is already defined, and returns the position after it (a line start or the end), or 0.
  void start_references(std::string text);
  std::size_t parse_reference(std::size_t at);

  // The leaf's text (already trimmed) and the map of its positions to source bytes; `parse` reads
  // them into the scratch tree, which `tree` then shows until the next parse.
  std::string& subject() { return subject_; }
  std::vector<Piece>& pieces() { return pieces_; }
  void parse();
  const Tree& tree() const { return tree_; }

 private:
  // A run of `*` or `_` that may open or close emphasis: its characters not used yet are
  // [pos, pos + count) of the subject, inside the plain text node `node` (or, once that node was
  // cut, one of its pieces: see `piece_at`).
  struct Delimiter {
    std::uint32_t pos = 0;
    std::uint32_t count = 0;
    std::int32_t node = -1;
    int prev = -1, next = -1;
    char ch = 0;
    std::uint8_t original_mod3 = 0;  // the run's length when read, modulo 3
    bool can_open = false, can_close = false;
  };
  // `count` link or image openers in a row: `[` at index, index + 1, ... (an image opener is
  // alone in its entry, its `!` just before `index`), all inside the plain text node `node`.
  struct Bracket {
    std::int32_t node = -1;
    int previous_delimiter = -1;
    std::uint32_t index = 0;
    std::uint32_t count = 1;
    bool image = false;
    bool bracket_after = false;  // another opener follows the entry's last one
  };

  std::int32_t text_node(std::size_t begin, std::size_t end, std::string_view literal);
  std::int32_t append(std::int32_t node);
  // Cuts the plain text node `node` so that its bytes [at, at + size) become a node of their own,
  // which it returns.
  std::int32_t split_text(std::int32_t node, std::size_t at, std::size_t size);
  // The piece of a cut plain text node that now holds position `at`, which `hint` (the node, or
  // an earlier piece of it) held when last looked at.
  std::int32_t piece_at(std::int32_t hint, std::size_t at);
  void pop_bracket();
  char peek() const { return pos_ < subject_.size() ? subject_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= subject_.size(); }

  void parse_one();
  void parse_newline();
  void parse_backslash();
  void parse_backticks();
  void parse_delimiters(char c);
  void parse_open_bracket(bool image);
  void parse_close_bracket();
  bool parse_less_than();
  void parse_entity();
  void parse_string();

  bool spnl();
  bool link_destination(std::string& out);
  bool link_title(std::string& out);
  std::size_t link_label();
  void remove_delimiter(int d);
  void process_emphasis(int stack_bottom);
  std::size_t map_begin(std::size_t at) const;
  std::size_t map_end(std::size_t begin, std::size_t end) const;

  std::uint32_t add_detail(std::int32_t node);

  Tree tree_;
  std::vector<ElementDetail>& details_;
  ReferenceMap& refs_;
  std::string subject_;
  std::vector<Piece> pieces_;
  std::size_t pos_ = 0;
  std::int32_t block_ = -1;
  ChunkStore<Delimiter, 12> delimiters_;
  int top_delimiter_ = -1;
  std::vector<Bracket> brackets_;
  std::size_t bracket_count_ = 0;  // openers in `brackets_`, counting each of a run
  std::size_t links_inactive_below_ = 0;
  scan::HtmlScanMemo html_memo_;
  std::int32_t mergeable_text_ = -1;  // the last plain text node, which later plain text may extend
  // Backtick runs: where the last run of each length starts, once the whole subject was scanned.
  std::unordered_map<std::size_t, std::size_t> last_tick_run_;
  // Bounds the nesting of parentheses in a link destination, which keeps runs of `[a](` linear.
  static constexpr int kMaxDestinationParens = 32;
  // Subject bytes [from, until) hold no `)`, backslash or space, and `opens` of them are `(`.
  struct ParenStretch {
    std::size_t from = 0, until = 0, opens = 0;
  };
  ParenStretch paren_stretch_;
  bool ticks_scanned_ = false;
};

}  // namespace kiv::source::markdown::detail
