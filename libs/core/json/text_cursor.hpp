// A pull cursor over JSON text, for readers that know the shape they expect and take it straight from
// the text instead of building a Json value first. It takes only the plain form of JSON: strings without
// `\u` escapes, canonical 64-bit integers (no fraction, exponent, leading zero or `-0`), the three
// literals, and at most kMaxLevels nested containers. Every step answers false on anything else, and on
// anything the parser (reader.hpp) would refuse; a reader then gives up and leaves the text to the parser,
// which decides the value or the error. Once a step said false the cursor's place is unspecified.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace kiv::core::json {

// The first offset at or after `p` whose byte is not plain string content (printable ASCII other than
// quote and backslash), looking at eight bytes at a time; it may stop short within the last seven bytes
// of the text, where the caller goes on byte by byte.
inline size_t skip_plain_string_bytes(std::string_view s, size_t p) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  while (p + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + p, 8);
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t backslash = w ^ (kOnes * '\\');
    // A byte's high bit is set below when it is zero (quote, backslash), below 0x20, or itself non-ASCII;
    // borrows only ever mark bytes after a true hit, so the first marked byte is the first such byte.
    const uint64_t special =
        (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w) | w) &
        kHighs;
    if (special) {
      // On a big-endian machine the borrows run towards earlier bytes: the byte loop finds the place.
      if constexpr (std::endian::native == std::endian::little)
        p += static_cast<size_t>(std::countr_zero(special)) / 8;
      return p;
    }
    p += 8;
  }
  return p;
}

// The first offset at or after `p` that ends a run of string content needing no unescaping: a quote, a
// backslash, a control character (below 0x20), a byte that does not start a valid UTF-8 character, or the
// end of the text.
inline size_t skip_string_content(std::string_view s, size_t p) {
  while (true) {
    p = skip_plain_string_bytes(s, p);
    if (p >= s.size()) return p;
    const auto c = static_cast<unsigned char>(s[p]);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    if (c >= 0x80) {
      size_t n;
      if (text::decode_utf8(s, p, &n) == 0xFFFD && n == 1) return p;
      p += n;
      continue;
    }
    ++p;
  }
}

// The byte a one-letter escape (`\"` `\\` `\/` `\b` `\f` `\n` `\r` `\t`) stands for, or 0 for any other
// letter (`\u` among them).
constexpr char simple_escape_byte(char letter) {
  switch (letter) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

class TextCursor {
 public:
  // Containers open at once, the outermost one counting as the first.
  static constexpr int kMaxLevels = 32;

  explicit TextCursor(std::string_view text) : s_(text) {}

  size_t pos() const { return p_; }

  // Skips white space (space, tab, LF, CR, as the parser does); then whether the text is used up.
  bool at_end() {
    skip_ws();
    return p_ >= s_.size();
  }
  // Skips white space; the next byte, or 0 at the end.
  char peek() {
    skip_ws();
    return p_ < s_.size() ? s_[p_] : '\0';
  }
  // Skips white space and takes `c` if it comes next.
  bool take(char c) {
    if (peek() != c) return false;
    ++p_;
    return true;
  }

  // Opens a container (`{` or `[`); `more` tells whether an entry follows or it closed at once.
  bool enter(char open, char close, bool& more) {
    if (!take(open) || depth_ >= kMaxLevels) return false;
    ++depth_;
    return after_entry(close, more, true);
  }
  // After an entry: a comma (`more`) or the container's close.
  bool next(char close, bool& more) { return after_entry(close, more, false); }

  // A string: a view into the text when it holds no escape, else unescaped into `scratch`.
  bool string(std::string_view& out, std::string& scratch) {
    if (peek() != '"') return false;
    const size_t start = ++p_;
    p_ = skip_string_content(s_, p_);
    if (p_ < s_.size() && s_[p_] == '"') {
      out = s_.substr(start, p_ - start);
      ++p_;
      return true;
    }
    if (!escaped_string(start, scratch)) return false;
    out = scratch;
    return true;
  }
  // Takes the string if it is `plain` exactly, which the caller knows to need no escape (printable ASCII
  // other than quote and backslash); on anything else it takes nothing beyond white space. Where a reader
  // expects one string, this settles it without scanning it first and comparing after.
  bool plain_string(std::string_view plain) {
    if (peek() != '"' || s_.size() - p_ < plain.size() + 2) return false;
    const char* at = s_.data() + p_ + 1;
    size_t i = 0;
    for (; i + 8 <= plain.size(); i += 8) {
      uint64_t x, y;
      std::memcpy(&x, at + i, 8);
      std::memcpy(&y, plain.data() + i, 8);
      if (x != y) return false;
    }
    for (; i < plain.size(); ++i)
      if (at[i] != plain[i]) return false;
    if (at[plain.size()] != '"') return false;
    p_ += plain.size() + 2;
    return true;
  }
  // A string, into `out` (an escaped one is unescaped there in place).
  bool string(std::string& out) {
    std::string_view view;
    if (!string(view, out)) return false;
    if (view.data() != out.data()) out.assign(view);
    return true;
  }

  // A canonical integer of 64 bits: its sign and magnitude (at most 2^63 when negative).
  bool integer(bool& negative, uint64_t& magnitude);
  bool boolean(bool& out) {
    const char c = peek();
    if (c == 't' && literal("true")) {
      out = true;
      return true;
    }
    if (c == 'f' && literal("false")) {
      out = false;
      return true;
    }
    return false;
  }
  // Takes `null` if it comes next (anything else starting with `n` is left for a step to refuse).
  bool null() { return peek() == 'n' && literal("null"); }

  // The text of the next whole value, passed over without a close look (the caller parses it): its
  // strings and nesting are followed, so that its end is found; a container counts against the bound.
  bool skip_value(std::string_view& out);

 private:
  void skip_ws() {
    while (p_ < s_.size()) {
      const char c = s_[p_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++p_;
    }
  }
  // Byte by byte: the words are short and known where this is inlined, which a library compare is not.
  bool literal(std::string_view word) {
    if (s_.size() - p_ < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
      if (s_[p_ + i] != word[i]) return false;
    p_ += word.size();
    return true;
  }
  bool after_entry(char close, bool& more, bool first) {
    const char c = peek();
    if (c == close) {
      ++p_;
      --depth_;
      more = false;
      return true;
    }
    if (first) {
      more = true;
      return p_ < s_.size();
    }
    if (c != ',') return false;
    ++p_;
    more = true;
    return true;
  }
  // The rest of a string that met something other than its closing quote at p_: its simple escapes
  // unescaped, the text from `start` on written to `out`.
  bool escaped_string(size_t start, std::string& out);

  std::string_view s_;
  size_t p_ = 0;
  int depth_ = 0;
};

}  // namespace kiv::core::json
