#include "core/secrets/classifier.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "core/codec/record.hpp"
#include "core/cross_check.hpp"
#include "core/secrets/internal/key_class.hpp"
#include "core/secrets/internal/line_scan.hpp"
#include "core/secrets/internal/patterns.hpp"
#include "core/secrets/internal/scan_limits.hpp"
#include "core/secrets/internal/text_memo.hpp"
#include "core/text.hpp"

namespace kiv::core::secrets {
namespace {

using internal::MatchStatus;
using internal::PatternId;
using internal::PatternMatch;
using internal::PatternSet;

using internal::indentation;
using internal::line_end;
using internal::npos;
using internal::trim_start;

char32_t char_at(std::string_view s, size_t pos, size_t* len) {
  return text::decode_utf8(s, pos, len);
}

size_t line_start(std::string_view text, size_t pos) {
  if (pos == 0) return 0;
  size_t nl = text.rfind('\n', pos - 1);
  return nl == npos ? 0 : nl + 1;
}

// The first character of the match proper: a consumed white-space boundary is
// skipped, so that a boundary line feed does not put the match on the line before.
size_t anchor_of(std::string_view text, const PatternMatch& m) {
  size_t n;
  if (m.end > m.start && text::is_unicode_whitespace(char_at(text, m.start, &n))) return m.start + n;
  return m.start;
}

size_t char_len_at(std::string_view text, size_t pos) {
  size_t n;
  char_at(text, pos, &n);
  return n;
}

// A pass visits its matches left to right, often many on one long line. These
// cursors answer "where does this line start" and "where is the next X" by
// looking only past the previous question, so a pass stays linear in the
// text instead of rescanning the line for every match.
class LineStartCursor {
 public:
  explicit LineStartCursor(std::string_view text) : text_(text) {}
  size_t operator()(size_t pos) {
    if (pos < scanned_) scanned_ = start_ = 0;  // a new pass began
    size_t nl = text_.substr(scanned_, pos - scanned_).rfind('\n');
    if (nl != npos) start_ = scanned_ + nl + 1;
    scanned_ = pos;
    return start_;
  }

 private:
  std::string_view text_;
  size_t scanned_ = 0;  // start_ is the line start of this offset
  size_t start_ = 0;
};

// The first occurrence of `needle` at or after a position (the text's length
// when there is none); the last answer stands until a question passes it.
class NextOccurrence {
 public:
  NextOccurrence(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}
  size_t operator()(size_t pos) {
    if (!known_ || pos < from_ || pos > found_) {
      size_t f = text_.find(needle_, pos);
      found_ = f == npos ? text_.size() : f;
      known_ = true;
    }
    from_ = pos;
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view needle_;
  bool known_ = false;
  size_t from_ = 0;
  size_t found_ = 0;
};

struct TextCursors {
  TextCursors(std::string_view text, const std::vector<size_t>* fullwidth_marks)
      : fullwidth_marks(fullwidth_marks),
        line_start(text),
        newline(text, "\n"),
        // The fullwidth comma, colon and semicolon and the ideographic full stop.
        clause_marks{NextOccurrence(text, "\uFF0C"), NextOccurrence(text, "\uFF1A"),
                     NextOccurrence(text, "\uFF1B"), NextOccurrence(text, "\u3002")} {}
  // The first ',', ':' or ';' at or after `pos` that was written fullwidth.
  size_t next_folded_mark(size_t pos) const {
    if (!fullwidth_marks) return npos;
    auto it = std::lower_bound(fullwidth_marks->begin(), fullwidth_marks->end(), pos);
    return it == fullwidth_marks->end() ? npos : *it;
  }

  const std::vector<size_t>* fullwidth_marks;  // offsets of folded fullwidth marks, when known
  LineStartCursor line_start;
  NextOccurrence newline;
  // Marks as they stand in the text: the ideographic full stop, and fullwidth
  // forms in text that was not normalised.
  std::array<NextOccurrence, 4> clause_marks;
};

// The text of the match's line in front of the match.
std::string_view before_match(std::string_view text, const PatternMatch& m, LineStartCursor& line_start_of) {
  size_t ls = line_start_of(anchor_of(text, m));
  if (m.start <= ls) return {};
  return text.substr(ls, m.start - ls);
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0, word_start = npos;
  while (i < s.size()) {
    size_t n;
    bool ws = text::is_unicode_whitespace(char_at(s, i, &n));
    if (ws && word_start != npos) {
      words.push_back(s.substr(word_start, i - word_start));
      word_start = npos;
    } else if (!ws && word_start == npos) {
      word_start = i;
    }
    i += n;
  }
  if (word_start != npos) words.push_back(s.substr(word_start));
  return words;
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Lengths count characters: under case folding the token class also holds the
// Kelvin sign and the long s, which take more than one byte.
bool bearer_token_accepted(std::string_view token) {
  size_t chars = static_cast<size_t>(std::count_if(
      token.begin(), token.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  if (chars >= 32) return true;
  if (chars < 8) return false;
  bool has_lower = false, upper_after_first = false;
  for (size_t i = 0; i < token.size(); ++i) {
    char c = token[i];
    if (is_ascii_digit(c) || c == '+' || c == '-' || c == '/' || c == '=' || c == '_') return true;
    if (c >= 'a' && c <= 'z') has_lower = true;
    if (c >= 'A' && c <= 'Z' && i > 0) upper_after_first = true;
  }
  return has_lower && upper_after_first;
}

bool basic_token_accepted(std::string_view token) {
  auto decoded = base64::decode(token, base64::Padding::Required);
  if (!decoded) decoded = base64::decode(token, base64::Padding::None);
  return decoded && decoded->find(':') != std::string::npos;
}

bool concrete_and_not_schema(std::string_view rest) {
  return has_concrete_value(rest) && !value_is_schema(rest);
}

// The prose test of "authorization:" in running text: true when the match is
// passed over.
bool authorization_is_prose(std::string_view text, const PatternMatch& m, TextCursors& cursors) {
  std::string_view matched = text::trim(text.substr(m.start, m.end - m.start));
  if (matched != "authorization:") return false;
  std::string_view before = text::trim(before_match(text, m, cursors.line_start));
  if (before.empty()) return false;
  size_t last = before.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(before[last]) & 0xC0) == 0x80) --last;
  size_t n;
  char32_t c = char_at(before, last, &n);
  bool letter = c < 0x80 ? is_ascii_letter(static_cast<char>(c)) : (c >= 0xAA && text::is_alphabetic(c));
  if (!letter) return false;

  // The value line: from the first non-white-space character after the match to the end of its line.
  size_t value_start = text.size() - trim_start(text.substr(m.end)).size();
  size_t value_end = cursors.newline(value_start);
  // Only the first word and whether there are three words matter.
  std::vector<std::string_view> words;
  for (size_t i = value_start; i < value_end && words.size() < 3;) {
    if (text::is_unicode_whitespace(char_at(text, i, &n))) {
      i += n;
      continue;
    }
    size_t word_start = i;
    while (i < value_end && !text::is_unicode_whitespace(char_at(text, i, &n))) i += n;
    words.push_back(text.substr(word_start, i - word_start));
  }
  if (words.empty()) return false;
  std::string_view word = words[0];
  std::string lower(word);
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if ((lower.starts_with("bearer") && word.size() > 5) || (lower.starts_with("basic") && word.size() > 4))
    return false;
  bool ascii =
      std::all_of(word.begin(), word.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  if (ascii) {
    bool letters_only = std::all_of(word.begin(), word.end(), is_ascii_letter);
    if (!letters_only || word.size() > 23) return false;
    return words.size() >= 3;
  }
  // Normalisation folded the fullwidth comma, colon and semicolon to ASCII; the
  // test is about the marks as written.
  size_t mark = std::min(value_end, cursors.next_folded_mark(value_start));
  for (auto& next : cursors.clause_marks) mark = std::min(mark, next(value_start));
  if (mark >= value_end) return false;
  size_t after = mark + char_len_at(text, mark);
  if (after >= value_end) return false;
  char32_t next = char_at(text, after, &n);
  return next >= 0x3400 && next <= 0x9FFF;
}

bool is_clean_assignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == npos || eq == 0) return false;
  std::string_view name = word.substr(0, eq), value = word.substr(eq + 1);
  if (is_ascii_digit(name[0])) return false;
  for (char c : name)
    if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '_') || (c >= 'a' && c <= 'z')) return false;
  if (value.empty()) return false;
  return value.find_first_of("\"';`") == npos;
}

bool is_command_word(std::string_view word) {
  bool letter = false;
  for (char c : word) {
    if (is_ascii_letter(c))
      letter = true;
    else if (!(is_ascii_digit(c) || c == '_' || c == '-' || c == '.' || c == '/'))
      return false;
  }
  return letter;
}

// Where the run of white space, quotes and white space at the start of a line
// ends: the text in front of a match is nothing but quotes (once trimmed)
// exactly when the match starts within that run. Kept for the last line asked
// about, since a long line holds many matches and its run is read once.
class QuotedLead {
 public:
  explicit QuotedLead(std::string_view text) : text_(text) {}
  size_t operator()(size_t line_start) {
    if (line_start == line_) return end_;
    line_ = line_start;
    size_t i = skip_whitespace(line_start);
    while (i < text_.size() && (text_[i] == '"' || text_[i] == '\'' || text_[i] == '`')) ++i;
    end_ = skip_whitespace(i);
    return end_;
  }

 private:
  size_t skip_whitespace(size_t i) const { return text_.size() - trim_start(text_.substr(i)).size(); }
  std::string_view text_;
  size_t line_ = npos;
  size_t end_ = 0;
};

bool environment_assignment_accepted(std::string_view text, const PatternMatch& m,
                                     LineStartCursor& line_start_of, QuotedLead& quoted_lead) {
  std::string_view rest = text.substr(m.end);
  std::string_view matched = text::trim(text.substr(m.start, m.end - m.start));
  if (!matched.starts_with("export")) {
    size_t anchor = anchor_of(text, m);
    size_t ls = line_start_of(anchor);
    if (m.start > ls && quoted_lead(ls) < m.start) return false;
    std::string_view line = text::trim(text.substr(ls, line_end(text, anchor) - ls));
    bool seen_clean = false;
    for (std::string_view word : split_words(line)) {
      if (is_clean_assignment(word)) {
        seen_clean = true;
        continue;
      }
      if (seen_clean && word.find('=') == npos && is_command_word(word)) return false;
      break;
    }
  }
  return concrete_and_not_schema(rest);
}

bool key_is_name(std::string_view key) {
  if (key.empty() || is_ascii_digit(key[0])) return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
}

std::string_view trim_quotes(std::string_view s) {
  size_t b = s.find_first_not_of("\"'`");
  if (b == npos) return {};
  size_t e = s.find_last_not_of("\"'`");
  return s.substr(b, e - b + 1);
}

// The block readings of the environment object pass. What a line of a block
// says (ends the reading, holds the evidence, or lets reading go on) does not
// depend on the match whose block is read, except for the indentation test of
// keyed lines; so each line is judged once, however many matches read it, and
// a staircase of nested keys is not read again for every key above it.
class EnvironmentBlocks {
 public:
  explicit EnvironmentBlocks(std::string_view text) : text_(text) {}

  // Reads the block from the line starting at `from`, below a match line
  // indented `match_indent` bytes. Sets `spent` when the work budget ran out.
  std::optional<size_t> read(size_t from, size_t match_indent, bool& spent) {
    if (from > frontier_) {
      frontier_ = from;
      first_ = events_.size();
    }
    while (first_ < events_.size() && events_[first_].start < from) ++first_;
    // Readings only move forward: what lies behind them is never read again.
    if (first_ >= 4096 && 2 * first_ >= events_.size()) {
      events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(first_));
      first_ = 0;
    }
    for (size_t i = first_;; ++i) {
      while (i == events_.size()) {
        if (frontier_ >= text_.size()) return std::nullopt;
        if (!judge_next_line()) {
          spent = true;
          return std::nullopt;
        }
      }
      const Event& e = events_[i];
      if (e.kind == Kind::End) return std::nullopt;
      if (e.kind == Kind::Keyed && e.indent <= match_indent) return std::nullopt;
      if (e.evidence) return e.evidence;
      // A keyed line passed over again: cheap, but not free.
      if (!internal::charge(1)) {
        spent = true;
        return std::nullopt;
      }
    }
  }

 private:
  enum class Kind : uint8_t {
    End,    // a line that ends every reading
    Item,   // a list item holding the evidence
    Keyed,  // a NAME: value line, read only below a less indented match line
  };
  struct Event {
    size_t start;
    Kind kind;
    size_t indent;
    std::optional<size_t> evidence;
  };

  static bool skippable(std::string_view line) {
    std::string_view t = text::trim(line);
    return t.empty() || t.starts_with('#');
  }

  // Judges the line at the frontier; false when the budget ran out.
  bool judge_next_line() {
    size_t start = frontier_;
    size_t end = line_end(text_, start);
    frontier_ = end + 1;
    std::string_view line = text_.substr(start, end - start);
    // Each line read costs budget; past it the block counts as a dump.
    if (!internal::charge(line.size() + 1)) return false;
    if (skippable(line)) return true;
    std::string_view body = text::trim(line);
    size_t body_offset = static_cast<size_t>(body.data() - text_.data());
    bool list_item = body.starts_with("- ");
    if (list_item) {
      std::string_view item = trim_start(body.substr(2));
      body_offset = static_cast<size_t>(item.data() - text_.data());
      body = item;
    }
    size_t sep = body.find_first_of("=:");
    if (sep == npos) {
      events_.push_back({start, Kind::End, 0, std::nullopt});
      return true;
    }
    char separator = body[sep];
    std::string_view key = trim_quotes(text::trim(body.substr(0, sep)));
    if (list_item) {
      bool has_lower = std::any_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; });
      if (!key_is_name(key) || (separator == ':' && has_lower)) return true;
      if (auto evidence = evidence_of(end, line, body.substr(sep + 1), body_offset))
        events_.push_back({start, Kind::Item, 0, evidence});
      return true;
    }
    if (!key_is_name(key)) {
      events_.push_back({start, Kind::End, 0, std::nullopt});
      return true;
    }
    events_.push_back(
        {start, Kind::Keyed, indentation(line), evidence_of(end, line, body.substr(sep + 1), body_offset)});
    return true;
  }

  // The evidence an accepted line holds: its own value, or for a blank value
  // the next meaningful line when that is indented further and concrete.
  std::optional<size_t> evidence_of(size_t line_end_pos, std::string_view line, std::string_view value,
                                    size_t body_offset) {
    if (concrete_and_not_schema(value)) return body_offset;
    if (!text::is_blank(value)) return std::nullopt;
    size_t this_indent = indentation(line);
    for (size_t look = line_end_pos + 1; look < text_.size();) {
      size_t e = line_end(text_, look);
      std::string_view peek = text_.substr(look, e - look);
      look = e + 1;
      if (skippable(peek)) continue;
      std::string_view peek_body = text::trim(peek);
      if (indentation(peek) > this_indent && has_concrete_value(peek_body))
        return static_cast<size_t>(peek_body.data() - text_.data());
      break;
    }
    return std::nullopt;
  }

  std::string_view text_;
  size_t frontier_ = 0;  // start of the first line not judged yet
  std::vector<Event> events_;
  size_t first_ = 0;  // the first event a later reading may still need
};

// Environment object: a key like `env:` followed by an inline container or a
// block of NAME: value lines. Returns the offset of the evidence.
std::optional<size_t> environment_object_result(std::string_view text, const PatternMatch& m,
                                                EnvironmentBlocks& blocks) {
  std::string_view rest = text.substr(m.end);
  std::string_view trimmed = trim_start(rest);
  if (!has_concrete_value(trimmed) || value_is_schema(rest)) return std::nullopt;
  size_t trimmed_offset = text.size() - trimmed.size();
  if (trimmed.starts_with('[') || trimmed.starts_with('{')) return trimmed_offset;
  std::string_view skipped = rest.substr(0, rest.size() - trimmed.size());
  if (skipped.find('\n') == npos) return std::nullopt;

  size_t anchor = anchor_of(text, m);
  size_t match_indent = indentation(text.substr(line_start(text, anchor)));
  size_t from = line_end(text, anchor);
  from = from < text.size() ? from + 1 : text.size();
  bool spent = false;
  std::optional<size_t> evidence = blocks.read(from, match_indent, spent);
  return spent ? std::optional<size_t>(trimmed_offset) : evidence;
}

struct Declarations {
  bool collected = false;
  std::vector<std::pair<size_t, size_t>> spans;
};

void collect_declarations(std::string_view text, Declarations& d) {
  if (d.collected) return;
  d.collected = true;
  const PatternSet& set = PatternSet::instance();
  size_t pos = 0;
  while (pos <= text.size()) {
    PatternMatch m = set.find(PatternId::ValueFreeDeclaration, text, pos);
    // A bounded-out search grants no further exemption.
    if (m.status != MatchStatus::Found) break;
    d.spans.emplace_back(m.start, m.end);
    pos = m.end > m.start ? m.end : m.start + 1;
  }
}

bool inside_declaration(const Declarations& d, const PatternMatch& m) {
  // The spans are disjoint and in text order: only the last one starting at or
  // before the match can hold it.
  auto after = std::upper_bound(d.spans.begin(), d.spans.end(), m.start,
                                [](size_t start, const auto& span) { return start < span.first; });
  if (after == d.spans.begin()) return false;
  return std::prev(after)->second > m.end;
}

size_t prev_char_start(std::string_view text, size_t pos) {
  size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && pos - start < 4) --start;
  return start;
}

// True when the character before `pos` is a letter, a digit or '_'.
bool word_char_before(std::string_view text, size_t pos) {
  if (pos == 0) return false;
  size_t n;
  char32_t c = char_at(text, prev_char_start(text, pos), &n);
  return c == '_' || text::is_letter_or_digit(c);
}

bool is_ascii_word(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '_';
}

PatternMatch not_found() {
  return {};
}

PatternMatch limit_hit(size_t pos) {
  PatternMatch m;
  m.status = MatchStatus::LimitHit;
  m.start = m.end = pos;
  return m;
}

// The patterns look at their boundary character instead of consuming it. A
// match with a boundary character starts at that character, and the next
// search may not use the previous match's last character as a boundary: the
// search for a key word therefore begins one character past the previous end.
PatternMatch next_boundary_match(PatternId id, std::string_view text, size_t pos) {
  if (pos >= text.size() && pos > 0) return not_found();
  size_t from = pos == 0 ? 0 : pos + char_len_at(text, pos);
  if (from > text.size()) return not_found();
  PatternMatch m = PatternSet::instance().find(id, text, from);
  if (m.status == MatchStatus::LimitHit) return limit_hit(pos);
  if (m.status == MatchStatus::Found && m.start > 0) m.start = prev_char_start(text, m.start);
  return m;
}

// JSON Web Token at or after `pos`. A start whose anchored try fails hands the
// search on to the end of its run of token characters: every start inside that
// run would fail the same way, and trying each would read the run again.
PatternMatch next_jwt_match(std::string_view text, size_t pos) {
  if (pos >= text.size() && pos > 0) return not_found();
  size_t from = pos == 0 ? 0 : pos + char_len_at(text, pos);
  const PatternSet& set = PatternSet::instance();
  while (from <= text.size()) {
    PatternMatch start = set.find(PatternId::JwtStart, text, from);
    if (start.status != MatchStatus::Found)
      return start.status == MatchStatus::LimitHit ? limit_hit(pos) : start;
    PatternMatch token = set.find(PatternId::JwtToken, text, start.start);
    if (token.status == MatchStatus::LimitHit) return limit_hit(pos);
    if (token.status == MatchStatus::Found) {
      if (token.start > 0) token.start = prev_char_start(text, token.start);
      return token;
    }
    PatternMatch run = set.find(PatternId::JwtRun, text, start.start);
    if (run.status == MatchStatus::LimitHit) return limit_hit(pos);
    from = run.status == MatchStatus::Found ? run.end : start.end;
  }
  return not_found();
}

bool url_scheme_char(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '.' || c == '-';
}

// A part of a URL's user information written as a placeholder: ${VAR},
// [redacted] and the like, or a name in angle brackets such as <token>, the
// form documentation uses for "put yours here".
bool is_userinfo_placeholder(std::string_view part) {
  if (is_placeholder(part)) return !part.empty();
  if (part.size() < 3 || part.front() != '<' || part.back() != '>') return false;
  const std::string_view name = part.substr(1, part.size() - 2);
  return is_ascii_letter(name.front()) && std::ranges::all_of(name, [](char c) {
           return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-' || c == '.';
         });
}

// Whether the password of a matched URL's user information (between "://"
// and the '@' that ends the match, after its first ':') is a placeholder:
// such a URL shows where a credential goes, not one. A user name without a
// password is no credential to the pattern either.
bool placeholder_password(std::string_view userinfo) {
  const size_t colon = userinfo.find(':');
  return colon != std::string_view::npos && is_userinfo_placeholder(userinfo.substr(colon + 1));
}

// URL with embedded credentials, at or after `pos`: found from its "://".
PatternMatch next_url_match(std::string_view text, size_t pos) {
  size_t k = text.find("://", pos);
  // The next '@' serves every later "://" in front of it: looking it up again
  // for each one would make a long run of "://" quadratic.
  size_t at = npos;
  bool at_known = false;
  while (k != npos) {
    if (!at_known || at < k + 3) {
      at = text.find('@', k + 3);
      at_known = true;
    }
    if (at == npos) return not_found();
    size_t run = k;
    while (run > 0 && url_scheme_char(text[run - 1])) --run;
    std::optional<size_t> scheme;
    for (size_t s = run; s < k; ++s) {
      if (!is_ascii_letter(text[s])) continue;
      bool boundary = s == 0 || (s > run ? !is_ascii_word(text[s - 1]) : !word_char_before(text, s));
      if (!boundary) continue;
      size_t p = s == 0 ? 0 : prev_char_start(text, s);
      if (p < pos || (s == 0 && pos > 0)) continue;
      scheme = s;
      break;
    }
    if (scheme) {
      // Every scheme start shares the part after "://": one anchored try decides.
      PatternMatch m = PatternSet::instance().find(PatternId::CredentialUrl, text, *scheme);
      if (m.status == MatchStatus::LimitHit) return limit_hit(pos);
      if (m.status == MatchStatus::Found && m.start == *scheme &&
          !placeholder_password(text.substr(k + 3, m.end - 1 - (k + 3)))) {
        if (m.start > 0) m.start = prev_char_start(text, m.start);
        return m;
      }
    }
    k = text.find("://", k + 1);
  }
  return not_found();
}

// A key word right after '_' or '-': a match when the name in front of it is a
// prefix word (an ASCII letter, then ASCII letters, digits or '_') at a boundary.
PatternMatch next_joined_assignment(std::string_view text, size_t pos) {
  size_t from = pos;
  while (from <= text.size()) {
    PatternMatch m = PatternSet::instance().find(PatternId::SecretAssignmentJoined, text, from);
    if (m.status == MatchStatus::LimitHit) return limit_hit(pos);
    if (m.status != MatchStatus::Found) return m;
    size_t joiner = m.start;
    size_t run = joiner;
    while (run > 0 && is_ascii_word(text[run - 1])) --run;
    bool valid =
        run < joiner && is_ascii_letter(text[run]) && (run == 0 ? pos == 0 : !word_char_before(text, run));
    size_t p = run == 0 ? 0 : prev_char_start(text, run);
    if (valid && p >= pos) {
      m.start = p;
      return m;
    }
    from = joiner + 1;
  }
  return not_found();
}

// Leftmost-first over two searches that together make one pattern; at equal
// starts the first one wins (it stands first in the alternation).
template <class First, class Second>
class MergedCursor {
 public:
  MergedCursor(First first, Second second) : first_(first), second_(second) {}

  PatternMatch operator()(size_t pos) {
    refresh(a_, a_valid_, first_, pos);
    refresh(b_, b_valid_, second_, pos);
    if (a_.status == MatchStatus::LimitHit || b_.status == MatchStatus::LimitHit) return limit_hit(pos);
    if (a_.status == MatchStatus::NotFound) return b_;
    if (b_.status == MatchStatus::NotFound) return a_;
    return b_.start < a_.start ? b_ : a_;
  }

 private:
  template <class F>
  static void refresh(PatternMatch& cached, bool& valid, F& search, size_t pos) {
    // A cached match is still the leftmost one while it starts at or after pos.
    if (valid && (cached.status == MatchStatus::NotFound ||
                  (cached.status == MatchStatus::Found && cached.start >= pos)))
      return;
    cached = search(pos);
    valid = true;
  }

  First first_;
  Second second_;
  PatternMatch a_, b_;
  bool a_valid_ = false, b_valid_ = false;
};

// The last words of a key-like name.
constexpr std::array<std::string_view, 4> kKeyClassWords = {"key", "secret", "token", "password"};

// The longest value and name an assignment of a key-like name is read with: key material is far shorter, and
// the bounds keep a text of many assignments in a row linear.
constexpr size_t kMaxAssignedChars = 512;
constexpr size_t kMaxAssignedNameChars = 128;

// The value an assignment at `from` gives: a quoted run, or the characters up to white space or a delimiter;
// at most kMaxAssignedChars of it.
std::string_view assigned_token(std::string_view text, size_t from) {
  while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) ++from;
  if (from >= text.size()) return {};
  const char quote = text[from];
  if (quote == '"' || quote == '\'' || quote == '`') {
    const char delimiters[] = {'\n', quote, '\0'};
    const std::string_view window = text.substr(from + 1, kMaxAssignedChars);
    size_t end = window.find_first_of(std::string_view(delimiters, 2));
    return end == npos ? window : window.substr(0, end);
  }
  text = text.substr(0, std::min(text.size(), from + kMaxAssignedChars));
  size_t end = from;
  while (end < text.size()) {
    const char c = text[end];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == '"' || c == '\'' ||
        c == '`' || c == '}' || c == ']' || c == ')')
      break;
    ++end;
  }
  return text.substr(from, end - from);
}

bool is_name_char(char c) {
  return is_ascii_word(c) || c == '-' || c == '.';
}

class Scanner {
 public:
  Scanner(std::string_view text, size_t limit, const std::vector<size_t>* fullwidth_marks)
      : text_(text), limit_(limit), cursors_(text, fullwidth_marks) {}

  std::vector<ScanResult> run() {
    if (limit_ == 0) return {};
    auto boundary = [this](PatternId id) {
      return [this, id](size_t pos) { return next_boundary_match(id, text_, pos); };
    };
    // The alternatives in their order: token prefixes and PEM, web tokens, URLs.
    auto credential = MergedCursor(MergedCursor(boundary(PatternId::CredentialToken),
                                                [this](size_t pos) { return next_jwt_match(text_, pos); }),
                                   [this](size_t pos) { return next_url_match(text_, pos); });
    auto assignment = MergedCursor(boundary(PatternId::SecretAssignment),
                                   [this](size_t pos) { return next_joined_assignment(text_, pos); });
    auto heading = [this](size_t pos) {
      PatternMatch m = PatternSet::instance().find(PatternId::PrivatePromptHeading, text_, pos);
      return m.status == MatchStatus::LimitHit ? limit_hit(pos) : m;
    };
    pass(credential, SensitiveCategory::Credential, [&](const PatternMatch& m) { return m.start; }) ||
        pass(boundary(PatternId::Bearer), SensitiveCategory::Credential,
             [&](const PatternMatch& m) -> std::optional<size_t> {
               if (bearer_token_accepted(group(m))) return m.start;
               return std::nullopt;
             }) ||
        pass(boundary(PatternId::Basic), SensitiveCategory::Credential,
             [&](const PatternMatch& m) -> std::optional<size_t> {
               if (basic_token_accepted(group(m))) return m.start;
               return std::nullopt;
             }) ||
        pass(assignment, SensitiveCategory::LabelledValue,
             [&](const PatternMatch& m) -> std::optional<size_t> {
               if (!concrete_and_not_schema(text_.substr(m.end))) return std::nullopt;
               if (authorization_is_prose(text_, m, cursors_)) return std::nullopt;
               collect_declarations(text_, declarations_);
               if (inside_declaration(declarations_, m)) return std::nullopt;
               return m.start;
             }) ||
        pass(boundary(PatternId::EnvironmentAssignment), SensitiveCategory::EnvironmentDump,
             [&](const PatternMatch& m) -> std::optional<size_t> {
               if (environment_assignment_accepted(text_, m, cursors_.line_start, quoted_lead_))
                 return m.start;
               return std::nullopt;
             }) ||
        pass(heading, SensitiveCategory::PrivatePrompt,
             [&](const PatternMatch& m) -> std::optional<size_t> {
               if (has_concrete_value(text_.substr(m.end))) return m.start;
               return std::nullopt;
             }) ||
        pass(boundary(PatternId::EnvironmentObject), SensitiveCategory::EnvironmentDump,
             [&](const PatternMatch& m) {
               return environment_object_result(text_, m, environment_blocks_);
             }) ||
        key_class_pass();
    return std::move(results_);
  }

 private:
  std::string_view group(const PatternMatch& m) const {
    return text_.substr(m.group_start, m.group_end - m.group_start);
  }

  // One pass over the matches of a pattern, left to right without overlap;
  // true once the limit is reached.
  template <class Next, class Accept>
  bool pass(Next&& next, SensitiveCategory category, Accept&& accept) {
    size_t pos = 0;
    while (pos <= text_.size()) {
      PatternMatch m = next(pos);
      if (m.status == MatchStatus::NotFound) break;
      if (m.status == MatchStatus::LimitHit) {
        // The rest of the text could not be checked with this pattern: that
        // counts as a finding, never as clean text.
        results_.push_back({category, m.start});
        return results_.size() >= limit_;
      }
      std::optional<size_t> offset = accept(m);
      if (offset) {
        results_.push_back({category, *offset});
        if (results_.size() >= limit_) return true;
      }
      pos = m.end > m.start ? m.end : m.start + char_len_at(text_, m.start);
      if (pos >= text_.size()) break;
    }
    return false;
  }

  // Assignments to a key-like name ("azure_storage_key = ...", "b2.applicationKey: ...") whose value reads as
  // key material, in any case and spelling; one that an earlier pass reported is not reported again. True
  // once the limit is reached.
  bool key_class_pass() {
    internal::Separators separators(text_);
    for (size_t sep = separators.next(0); sep != npos; sep = separators.next(sep + 1)) {
      size_t end = sep;
      while (end > 0 && (text_[end - 1] == ' ' || text_[end - 1] == '\t' || text_[end - 1] == '"' ||
                         text_[end - 1] == '\'' || text_[end - 1] == '`'))
        --end;
      // Only a name that ends in a key word can be key-like: most separators end the look here.
      const std::string_view before = text_.substr(0, end);
      if (std::ranges::none_of(kKeyClassWords, [&](std::string_view word) {
            return internal::ends_with_caseless(before, word);
          }))
        continue;
      size_t begin = end;
      while (begin > 0 && end - begin < kMaxAssignedNameChars && is_name_char(text_[begin - 1])) --begin;
      if (begin > 0 && is_name_char(text_[begin - 1])) continue;
      while (begin < end && !is_ascii_letter(text_[begin])) ++begin;
      if (begin == end || word_char_before(text_, begin)) continue;
      if (!internal::is_key_class_name(text_.substr(begin, end - begin))) continue;
      const std::string_view value = assigned_token(text_, value_start(begin, sep));
      if (is_placeholder(value) || !internal::is_high_entropy_value(value)) continue;
      const size_t offset = begin == 0 ? 0 : prev_char_start(text_, begin);
      // An environment assignment's report may start at an "export " in front of the name.
      const size_t reported_from = offset >= 8 ? offset - 8 : 0;
      if (std::ranges::any_of(
              results_, [&](const ScanResult& r) { return r.offset >= reported_from && r.offset <= begin; }))
        continue;
      results_.push_back({SensitiveCategory::LabelledValue, offset});
      if (results_.size() >= limit_) return true;
    }
    return false;
  }

  size_t blanks_from(size_t at) const {
    while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t')) ++at;
    return at;
  }

  // Where the value assigned at the separator `sep` behind a name starting at `begin` starts. A key written
  // with its separator is followed by the assignment's own: inside the key's quotes ("name:": value) or
  // at once (name:: value, a YAML key "name:"; name := value). A value on the lines below (a YAML plain
  // or block scalar: "name:" or "name: |" and a more indented line) starts on the first of them.
  size_t value_start(size_t begin, size_t sep) const {
    auto separator = [&](size_t at) { return at < text_.size() && (text_[at] == ':' || text_[at] == '='); };
    size_t from = sep + 1;
    const char quote = begin > 0 ? text_[begin - 1] : '\0';
    if (separator(from)) {
      from = sep + 2;
    } else if (quote == '"' || quote == '\'' || quote == '`') {
      const size_t closing = blanks_from(from);
      const size_t own =
          closing < text_.size() && text_[closing] == quote ? blanks_from(closing + 1) : closing;
      if (separator(own)) from = own + 1;
    }
    size_t rest = blanks_from(from);
    if (rest < text_.size() && (text_[rest] == '|' || text_[rest] == '>')) {
      ++rest;
      if (rest < text_.size() && (text_[rest] == '-' || text_[rest] == '+')) ++rest;
      rest = blanks_from(rest);
    }
    if (rest < text_.size() && text_[rest] == '\r') ++rest;
    if (rest >= text_.size() || text_[rest] != '\n') return from;
    const size_t below = blanks_from(rest + 1);
    return below - (rest + 1) > indentation(text_.substr(line_start(text_, begin))) ? below : from;
  }

  std::string_view text_;
  size_t limit_;
  std::vector<ScanResult> results_;
  Declarations declarations_;
  TextCursors cursors_;
  EnvironmentBlocks environment_blocks_{text_};
  QuotedLead quoted_lead_{text_};
};

constexpr int kMaxValueDepth = json::kMaxDepth;

std::optional<SensitiveCategory> classify_value_at(const Json& value, int depth) {
  if (value.is_string()) return classify_text(value.get_ref<const std::string&>());
  if (!value.is_array() && !value.is_object()) return std::nullopt;
  if (depth > kMaxValueDepth) return SensitiveCategory::Credential;
  if (value.is_array()) {
    for (const auto& e : value)
      if (auto c = classify_value_at(e, depth + 1)) return c;
    return std::nullopt;
  }
  for (const auto& [key, v] : value.items()) {
    if (auto c = classify_text(key)) return c;
    if (auto c = classify_entry(key, v)) return c;
    if (auto c = classify_value_at(v, depth + 1)) return c;
  }
  return std::nullopt;
}

}  // namespace

namespace internal {
std::vector<std::pair<size_t, size_t>> pass_matches_for_testing(int pass, std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  auto collect = [&](auto next) {
    size_t pos = 0;
    while (pos < text.size() || pos == 0) {
      PatternMatch m = next(pos);
      if (m.status != MatchStatus::Found) break;
      spans.emplace_back(m.start, m.end);
      pos = m.end > m.start ? m.end : m.start + char_len_at(text, m.start);
      if (pos >= text.size()) break;
    }
  };
  auto boundary = [&](PatternId id) {
    return [&text, id](size_t pos) { return next_boundary_match(id, text, pos); };
  };
  switch (pass) {
    case 0:
      collect(MergedCursor(MergedCursor(boundary(PatternId::CredentialToken),
                                        [&](size_t pos) { return next_jwt_match(text, pos); }),
                           [&](size_t pos) { return next_url_match(text, pos); }));
      break;
    case 1:
      collect(boundary(PatternId::Bearer));
      break;
    case 2:
      collect(boundary(PatternId::Basic));
      break;
    case 3:
      collect(MergedCursor(boundary(PatternId::SecretAssignment),
                           [&](size_t pos) { return next_joined_assignment(text, pos); }));
      break;
    case 4:
      collect(boundary(PatternId::EnvironmentAssignment));
      break;
    case 6:
      collect(boundary(PatternId::EnvironmentObject));
      break;
    default:
      break;
  }
  return spans;
}

std::vector<ScanResult> scan_valid_utf8(std::string_view normalized, size_t limit,
                                        const std::vector<size_t>* fullwidth_marks) {
  ScanScope scope(normalized.size());
  return Scanner(normalized, limit, fullwidth_marks).run();
}

std::vector<ScanResult> scan_input(std::string_view input, size_t limit) {
  std::string storage;
  std::vector<size_t> marks;
  std::string_view normalized = normalize_view(input, storage, marks);
  return scan_valid_utf8(normalized, limit, &marks);
}
}  // namespace internal

std::vector<ScanResult> scan_patterns(std::string_view normalized, size_t limit) {
  // The matcher needs valid UTF-8; text that did not come through normalisation is repaired first.
  std::string repaired;
  if (!text::is_valid_utf8(normalized)) normalized = normalize_view(normalized, repaired);
  return internal::scan_valid_utf8(normalized, limit);
}

namespace {

std::optional<SensitiveCategory> classify_text_uncached(std::string_view text) {
  auto results = internal::scan_input(text, 1);
  if (results.empty()) return std::nullopt;
  return results.front().category;
}

// Short texts recur: the keys of every stored record, status words, source
// locators. An outermost scan of a text depends on nothing but the text (its
// work budget comes from the text's length), so its answer is kept per thread.
// The memo is a table of two-slot sets picked by the text's hash: a new text
// takes its set's older slot, so a pass over many texts seen once (ids,
// titles) allocates no entry per text and never empties the table, and the
// recurring texts keep or win back their slots at once. The table starts
// small, so a process that screens a few texts does not set up all of it, and
// doubles (starting empty again) while more new texts come than it has sets.
constexpr size_t kMemoTextBytes = 256;
constexpr size_t kMemoFirstSets = 64;  // powers of two
constexpr size_t kMemoSets = 4096;

struct TextMemo {
  struct Slot {
    std::string text;
    std::optional<SensitiveCategory> answer;
    bool used = false;
  };
  struct Set {
    Slot newer;
    Slot older;
  };
  std::vector<Set> sets;
  size_t added = 0;  // texts taken in since the table last grew
};

TextMemo& text_memo() {
  thread_local TextMemo memo;
  return memo;
}

// Bits of the bytes a text holds: one per letter (case-folded), one for
// white space, one for '.', one for '-' and '_', and one for every other byte
// that opens a pattern or that normalisation may change.
constexpr uint32_t screen_letter_bit(char c) {
  return 1u << (c - 'a');
}
constexpr uint32_t kScreenSpaceBit = 1u << 26;
constexpr uint32_t kScreenHardBit = 1u << 27;
constexpr uint32_t kScreenDotBit = 1u << 28;
constexpr uint32_t kScreenDashBit = 1u << 29;
constexpr uint32_t kScreenColonBit = 1u << 30;
// The cloud key ids are runs of this many letters and digits.
constexpr size_t kScreenKeyIdRun = 20;

constexpr uint32_t screen_letters_of(std::string_view word) {
  uint32_t m = 0;
  for (char c : word) m |= screen_letter_bit(c);
  return m;
}

// Whether `text` starts with `word` (lower-case ASCII letters and '-') in either case.
bool screen_starts_with(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if ((static_cast<unsigned char>(text[k]) | 0x20) != static_cast<unsigned char>(word[k])) return false;
  return true;
}

}  // namespace

namespace internal {

// Every finding needs a match of some pattern, and in ASCII text that
// normalisation leaves as it is, every pattern needs one of these:
//   '=' (environment assignments, and what ':' stands for below);
//   ':' and "://" (URLs), or ':' behind a key word with only blanks and quotes
//   between (assignments, environment objects, key-like names: a "Batch 3:"
//   assigns nothing);
//   '-' or '_' and a token prefix or the private key's begin line: "sk-", "gh"
//   (which "gh?_" and "github_pat_" hold), "xox" or "-----begin" (an identifier
//   such as W-17 or a path's work_items holds none of them);
//   '.' and the letters of "eyJ" (web tokens: "eyJ" and two dots);
//   a run of 20 letters and digits with 'a', 'k' and 'i' or 'a', 's' and 'i'
//   (cloud key ids, 20 such characters from "AKIA" or "ASIA" on);
//   "private" and "prompt" letters (the private prompt heading);
//   white space and the word "bearer" or "basic" (the authorization schemes).
// Letters count case-folded, as the patterns are caseless. A text short
// enough cannot run out of its search budget, so without any of these the
// scan finds nothing; everything else (other bytes included) takes the scan.
TextScreen screen_short_text(std::string_view text) {
  if (text.size() > kMemoTextBytes) return TextScreen::Scan;
  static constexpr std::array<uint32_t, 256> kBits = [] {
    std::array<uint32_t, 256> f{};
    for (size_t c = 0x80; c < 256; ++c) f[c] = kScreenHardBit;
    for (unsigned char c : std::string_view("=\\")) f[c] = kScreenHardBit;
    f[static_cast<unsigned char>(':')] = kScreenColonBit;
    for (unsigned char c : std::string_view("-_")) f[c] = kScreenDashBit;
    f[static_cast<unsigned char>('.')] = kScreenDotBit;
    for (unsigned char c : std::string_view("\t\n\v\f\r ")) f[c] = kScreenSpaceBit;
    for (char c = 'a'; c <= 'z'; ++c) {
      f[static_cast<unsigned char>(c)] = screen_letter_bit(c);
      f[static_cast<unsigned char>(c - 'a' + 'A')] = screen_letter_bit(c);
    }
    return f;
  }();
  // Four bytes at a time into four sums, so that one look-up need not wait for the one before.
  auto bits = [&](size_t at) { return kBits[static_cast<unsigned char>(text[at])]; };
  uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    s0 |= bits(i);
    s1 |= bits(i + 1);
    s2 |= bits(i + 2);
    s3 |= bits(i + 3);
  }
  for (; i < text.size(); ++i) s0 |= bits(i);
  const uint32_t seen = s0 | s1 | s2 | s3;
  auto holds = [seen](uint32_t all) { return (seen & all) == all; };
  constexpr uint32_t kPromptHeading = screen_letters_of("privateprompt");
  const bool key_id_letters = holds(screen_letters_of("aki")) || holds(screen_letters_of("asi"));
  const bool scheme_letters = holds(kScreenSpaceBit | screen_letter_bit('b'));
  const bool prefix_letters =
      (seen & kScreenDashBit) && (holds(screen_letters_of("sk")) || holds(screen_letters_of("gh")) ||
                                  holds(screen_letters_of("xo")) || holds(screen_letters_of("begin")));
  if (seen & kScreenHardBit || holds(kPromptHeading)) return TextScreen::Scan;
  const bool colon = seen & kScreenColonBit;
  if (colon && (text.find("://") != std::string_view::npos || key_word_before_separator(text)))
    return TextScreen::Scan;
  if (!(seen & kScreenDotBit) && !key_id_letters && !scheme_letters && !prefix_letters && !colon)
    return TextScreen::CleanAtAGlance;
  if (holds(kScreenDotBit | screen_letters_of("eyj"))) return TextScreen::Scan;
  // The closer look, in one pass: a run of key id characters, and the words whose letters the text holds.
  size_t run = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const auto b = static_cast<unsigned char>(text[at]);
    const auto folded = static_cast<unsigned char>(b | 0x20);
    if (key_id_letters) {
      const bool alnum =
          static_cast<unsigned char>(folded - 'a') < 26 || static_cast<unsigned char>(b - '0') < 10;
      run = alnum ? run + 1 : 0;
      if (run >= kScreenKeyIdRun) return TextScreen::Scan;
    }
    const std::string_view rest = text.substr(at);
    bool word = false;
    switch (folded) {
      case 'b':
        word = scheme_letters && (screen_starts_with(rest, "bearer") || screen_starts_with(rest, "basic"));
        break;
      case 's':
        word = prefix_letters && screen_starts_with(rest, "sk-");
        break;
      case 'g':
        word = prefix_letters && screen_starts_with(rest, "gh");
        break;
      case 'x':
        word = prefix_letters && screen_starts_with(rest, "xox");
        break;
      case '-':
        word = prefix_letters && screen_starts_with(rest, "-----begin");
        break;
      default:
        break;
    }
    if (word) return TextScreen::Scan;
  }
  return TextScreen::CleanOnACloserLook;
}

bool clean_without_scan(std::string_view text) {
  return screen_short_text(text) != TextScreen::Scan;
}

}  // namespace internal

namespace {

// classify_text of a text the memo may keep, its screen found when `known` is none.
std::optional<SensitiveCategory> classify_memo_text(std::string_view text,
                                                    std::optional<internal::TextScreen> known) {
  TextMemo& memo = text_memo();
  const size_t hash = internal::TextHash{}(text);
  if (!memo.sets.empty()) {
    TextMemo::Set& set = memo.sets[hash & (memo.sets.size() - 1)];
    if (set.newer.used && set.newer.text == text) return set.newer.answer;
    if (set.older.used && set.older.text == text) {
      std::swap(set.newer, set.older);
      return set.newer.answer;
    }
  }
  // A text seen once (an id, a title) is often clean at a glance; it takes no slot. One that
  // takes a closer look keeps its answer as a scanned one does.
  const internal::TextScreen screen = known ? *known : internal::screen_short_text(text);
  if (screen == internal::TextScreen::CleanAtAGlance) return std::nullopt;
  // The scan is outermost, so nothing it calls uses the memo.
  std::optional<SensitiveCategory> answer;
  if (screen == internal::TextScreen::Scan) answer = classify_text_uncached(text);
  if (memo.sets.size() < kMemoSets && ++memo.added > memo.sets.size()) {
    memo.sets = std::vector<TextMemo::Set>(std::max(kMemoFirstSets, memo.sets.size() * 2));
    memo.added = 0;
  }
  TextMemo::Set& set = memo.sets[hash & (memo.sets.size() - 1)];
  std::swap(set.newer, set.older);
  set.newer.text.assign(text);
  set.newer.answer = answer;
  set.newer.used = true;
  return answer;
}

// Whether an answer of classify_text is one the memo may keep: an outermost scan of a short text by the
// built-in patterns depends on nothing but the text.
bool memo_applies(std::string_view text) {
  return text.size() <= kMemoTextBytes && internal::is_outermost() && !internal::pattern_set_overridden();
}

}  // namespace

std::optional<SensitiveCategory> classify_text(std::string_view text) {
  if (!memo_applies(text)) return classify_text_uncached(text);
  return classify_memo_text(text, std::nullopt);
}

std::optional<SensitiveCategory> internal::classify_short_text(std::string_view text, TextScreen screen) {
  if (!memo_applies(text)) return classify_text_uncached(text);
  return classify_memo_text(text, screen);
}

bool internal::is_key_class_name(std::string_view name) {
  if (name.empty() || !is_ascii_letter(name.front())) return false;
  if (!std::ranges::all_of(name, is_name_char)) return false;
  for (std::string_view word : kKeyClassWords) {
    if (name.size() <= word.size() || !internal::ends_with_caseless(name, word)) continue;
    const size_t at = name.size() - word.size();
    const char before = name[at - 1];
    const bool joined = before == '_' || before == '-' || before == '.';
    const bool camel =
        name[at] >= 'A' && name[at] <= 'Z' && ((before >= 'a' && before <= 'z') || is_ascii_digit(before));
    if (!joined && !camel) return false;
    const std::string_view head = name.substr(0, joined ? at - 1 : at);
    return !head.empty() && !internal::ends_with_caseless(head, "public");
  }
  return false;
}

namespace {

// The value behind the word prefixes an identifier starts with ("WORK-", "req_", "sha256:", "Build."): runs
// of letters and digits in one case (or one capitalised word) of at most 16 characters, each followed by
// '-', '_', '.' or ':'. A run that mixes the cases, as generated key material does, ends the prefixes.
std::string_view identifier_body(std::string_view value) {
  constexpr size_t kMaxPrefixChars = 16;
  for (;;) {
    size_t i = 0;
    bool lower = false, upper_after_first = false;
    while (i < value.size() && (is_ascii_letter(value[i]) || is_ascii_digit(value[i]))) {
      if (value[i] >= 'a' && value[i] <= 'z') lower = true;
      if (value[i] >= 'A' && value[i] <= 'Z' && i > 0) upper_after_first = true;
      ++i;
    }
    if (i == 0 || i > kMaxPrefixChars || i + 1 >= value.size() || (lower && upper_after_first)) return value;
    const char c = value[i];
    if (c != '-' && c != '_' && c != '.' && c != ':') return value;
    value.remove_prefix(i + 1);
  }
}

// The fewest characters key material has.
constexpr size_t kMinKeyMaterialChars = 20;

// What a byte tells of key material: a lower-case or an upper-case letter, or a byte that stands neither in
// key material nor in the word prefixes of an identifier in front of it.
constexpr uint8_t kKeyLower = 1, kKeyUpper = 2, kKeyForeign = 4;
constexpr std::array<uint8_t, 256> kKeyMaterialBytes = [] {
  std::array<uint8_t, 256> bytes{};
  bytes.fill(kKeyForeign);
  for (unsigned char c : std::string_view("0123456789+/=_-.:")) bytes[c] = 0;
  for (char c = 'a'; c <= 'z'; ++c) {
    bytes[static_cast<unsigned char>(c)] = kKeyLower;
    bytes[static_cast<unsigned char>(c - 'a' + 'A')] = kKeyUpper;
  }
  return bytes;
}();

// What every value read_as_key_material takes has, told from its bytes alone: both cases, and no byte
// beyond the Base64 and URL-safe alphabets and the ':' an identifier's prefix may end in. Prose, ULIDs, hex
// digests and paths in one case are answered here without the closer reading.
bool may_be_key_material(std::string_view value) {
  if (value.size() < kMinKeyMaterialChars) return false;
  uint8_t seen = 0;
  for (char c : value) {
    seen |= kKeyMaterialBytes[static_cast<unsigned char>(c)];
    if (seen & kKeyForeign) return false;
  }
  return seen == (kKeyLower | kKeyUpper);
}

// The closer reading of is_high_entropy_value.
bool read_as_key_material(std::string_view value) {
  constexpr size_t kMinChars = kMinKeyMaterialChars;
  constexpr size_t kDigitFreeChars = 32;
  if (value.size() < kMinChars) return false;
  // Paths and dotted names are not key material, whatever their letters.
  if (value.front() == '/' || value.front() == '.' || value.front() == '~' ||
      value.find("//") != std::string_view::npos)
    return false;
  // An identifier is judged by its body: "WORK-" in front of a hex digest does not make it mixed case.
  value = identifier_body(value);
  if (value.size() < kMinChars) return false;
  std::array<size_t, 128> counts{};
  size_t lower = 0, upper = 0, digits = 0, switches = 0;
  int previous = -1;
  for (char c : value) {
    int kind;
    if (c >= 'a' && c <= 'z') {
      kind = 0;
      ++lower;
    } else if (c >= 'A' && c <= 'Z') {
      kind = 1;
      ++upper;
    } else if (is_ascii_digit(c)) {
      kind = 2;
      ++digits;
    } else if (c == '+' || c == '/' || c == '=' || c == '_' || c == '-' || c == '.') {
      kind = 3;
    } else {
      return false;
    }
    if (previous >= 0 && previous != kind) ++switches;
    previous = kind;
    ++counts[static_cast<unsigned char>(c)];
  }
  if (lower == 0 || upper == 0 || (digits == 0 && value.size() < kDigitFreeChars)) return false;
  // Names in camel case capitalise a word's first letter only.
  const size_t letters = lower + upper;
  if (4 * std::min(lower, upper) < letters) return false;
  const double n = static_cast<double>(value.size());
  double bits = 0;
  for (size_t count : counts)
    if (count != 0) {
      const double p = static_cast<double>(count) / n;
      bits -= p * std::log2(p);
    }
  return bits >= 3.5 && 10 * switches >= 3 * (value.size() - 1);
}

}  // namespace

bool internal::is_high_entropy_value(std::string_view value) {
  if (may_be_key_material(value)) return read_as_key_material(value);
  // The value itself is never shown: it may be key material.
  if constexpr (kCrossCheck)
    if (read_as_key_material(value))
      cross_check_failed(
          "the byte screen of key material",
          fmt::format("a value of {} bytes it passed over reads as key material", value.size()));
  return false;
}

bool contains_secret(std::string_view text) {
  return classify_text(text).has_value();
}

std::optional<SensitiveCategory> classify_value(const Json& value) {
  return classify_value_at(value, 1);
}

}  // namespace kiv::core::secrets
