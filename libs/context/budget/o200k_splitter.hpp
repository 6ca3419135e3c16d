// Splits text into the pieces that o200k_base encodes one by one.
//
// A hand-written matcher for the published o200k_base split pattern
//
//   [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   |[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   |\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+
//
// with the regex engine's leftmost-first choice and backtracking worked out per alternative, so a
// piece costs one pass over its characters. The tests hold it against PCRE2 running the pattern.
//
// Invalid UTF-8: a byte that does not begin a well-formed sequence (or a truncated sequence's
// lead byte) is taken as one character of its own that is neither letter, mark, number nor
// space, i.e. like a punctuation mark. The piece keeps the original bytes; since every single
// byte is a token, such text still counts, deterministically, and never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "context/budget/o200k_tables.hpp"
#include "context/budget/o200k_unicode_classes.hpp"

namespace kiv::context::budget {

class O200kSplitter {
 public:
  explicit O200kSplitter(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        index_(detail::embedded_o200k_tables().class_index),
        blocks_(detail::embedded_o200k_tables().class_blocks),
        ascii_(blocks_ + (std::size_t{index_[0]} << detail::kClassBlockBits)) {}

  // The next piece, or false at the end of the text.
  bool next(std::string_view& piece) {
    if (pos_ >= n_) return false;
    const std::size_t end = piece_end(pos_);
    piece = {reinterpret_cast<const char*>(p_ + pos_), end - pos_};
    pos_ = end;
    return true;
  }

 private:
  struct Char {
    std::uint8_t cls;
    std::uint8_t len;
  };

  static constexpr std::uint8_t kLetterOrNumber = kClassLetter | kClassNumber;
  static bool prefix_char(std::uint8_t c) { return (c & (kLetterOrNumber | kClassNewline)) == 0; }
  static bool punct_char(std::uint8_t c) { return (c & (kLetterOrNumber | kClassSpace)) == 0; }
  static bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

  std::uint8_t cls(std::uint32_t cp) const {
    return blocks_[std::size_t{index_[cp >> detail::kClassBlockBits]} << detail::kClassBlockBits |
                   (cp & ((1u << detail::kClassBlockBits) - 1))];
  }

  // Decodes the character at i < n_ (well-formed UTF-8 only; anything else is one byte of class 0).
  [[gnu::always_inline]] Char at(std::size_t i) const {
    const unsigned char b0 = p_[i];
    if (b0 < 0x80) return {ascii_[b0], 1};
    const std::size_t left = n_ - i;
    if (b0 < 0xC2) return {0, 1};
    if (b0 < 0xE0) {
      if (left < 2 || !cont(p_[i + 1])) return {0, 1};
      return {cls(((b0 & 0x1Fu) << 6) | (p_[i + 1] & 0x3Fu)), 2};
    }
    if (b0 < 0xF0) {
      if (left < 3) return {0, 1};
      const unsigned char b1 = p_[i + 1];
      const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
      const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
      if (b1 < lo || b1 > hi || !cont(p_[i + 2])) return {0, 1};
      return {cls(((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (p_[i + 2] & 0x3Fu)), 3};
    }
    if (b0 < 0xF5) {
      if (left < 4) return {0, 1};
      const unsigned char b1 = p_[i + 1];
      const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
      if (b1 < lo || b1 > hi || !cont(p_[i + 2]) || !cont(p_[i + 3])) return {0, 1};
      return {
          cls(((b0 & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((p_[i + 2] & 0x3Fu) << 6) | (p_[i + 3] & 0x3Fu)),
          4};
    }
    return {0, 1};
  }

  // End of the longest run of characters that all carry one of the bits in mask, from i.
  std::size_t run_end(std::size_t i, std::uint8_t mask) const {
    while (i < n_) {
      const Char c = at(i);
      if ((c.cls & mask) == 0) break;
      i += c.len;
    }
    return i;
  }

  // U*W+ at j (U = upper-ish letters and marks, W = lower-ish); 0 when it does not match. With a
  // greedy U*, the regex backtracks to the last W character inside the U run when the run is not
  // followed by a W character.
  std::size_t lower_word_end(std::size_t j) const {
    std::size_t i = j;
    std::size_t last_w_end = 0;
    while (i < n_) {
      const Char c = at(i);
      if ((c.cls & kClassUpper) == 0) {
        if (c.cls & kClassLower) return run_end(i + c.len, kClassLower);
        break;
      }
      i += c.len;
      if (c.cls & kClassLower) last_w_end = i;
    }
    return last_w_end;
  }

  // U+W* at j, where the character at j is known to be in U.
  std::size_t upper_word_end(std::size_t j) const { return run_end(run_end(j, kClassUpper), kClassLower); }

  static bool is(unsigned char b, char lower) { return (b | 0x20) == static_cast<unsigned char>(lower); }

  // (?i:'s|'t|'re|'ve|'m|'ll|'d)? after a word ending at e. Case-insensitive matching also lets
  // U+017F LATIN SMALL LETTER LONG S stand for s.
  std::size_t contraction_end(std::size_t e) const {
    if (e + 1 >= n_ || p_[e] != '\'') return e;
    const unsigned char b = p_[e + 1];
    if (is(b, 's') || is(b, 't') || is(b, 'm') || is(b, 'd')) return e + 2;
    if (b == 0xC5 && e + 2 < n_ && p_[e + 2] == 0xBF) return e + 3;
    if (e + 2 < n_) {
      const unsigned char b2 = p_[e + 2];
      if ((is(b, 'r') || is(b, 'v')) && is(b2, 'e')) return e + 3;
      if (is(b, 'l') && is(b2, 'l')) return e + 3;
    }
    return e;
  }

  std::size_t piece_end(std::size_t i) const {
    const Char c = at(i);
    const std::size_t after = i + c.len;
    const bool prefix = prefix_char(c.cls);

    // Alternatives 1 and 2: words, optionally led by one character that is not a letter, number
    // or line break. Each is tried with that prefix first, then without.
    if (prefix && after < n_) {
      if (const std::size_t e = lower_word_end(after)) return contraction_end(e);
    }
    if (c.cls & (kClassUpper | kClassLower)) {
      if (const std::size_t e = lower_word_end(i)) return contraction_end(e);
    }
    if (prefix && after < n_ && (at(after).cls & kClassUpper)) return contraction_end(upper_word_end(after));
    if (c.cls & kClassUpper) return contraction_end(upper_word_end(i));

    // \p{N}{1,3}
    if (c.cls & kClassNumber) {
      std::size_t e = after;
      for (int k = 1; k < 3 && e < n_; ++k) {
        const Char d = at(e);
        if ((d.cls & kClassNumber) == 0) break;
        e += d.len;
      }
      return e;
    }

    // " ?[^\s\p{L}\p{N}]+[\r\n/]*"
    std::size_t start = n_;
    if (punct_char(c.cls)) {
      start = i;
    } else if (p_[i] == ' ' && after < n_ && punct_char(at(after).cls)) {
      start = after;
    }
    if (start != n_) {
      std::size_t e = start;
      while (e < n_) {
        const Char d = at(e);
        if (!punct_char(d.cls)) break;
        e += d.len;
      }
      while (e < n_ && (p_[e] == '\r' || p_[e] == '\n' || p_[e] == '/')) ++e;
      return e;
    }

    // The character is white space. "\s*[\r\n]+" ends after the last line break of the run;
    // "\s+(?!\S)" takes the run to the end of the text, or all of it but its last character;
    // "\s+" takes a single character that is followed by something else.
    std::size_t e = i;
    std::size_t last_start = i;
    std::size_t newline_end = 0;
    while (e < n_) {
      const Char d = at(e);
      if ((d.cls & kClassSpace) == 0) break;
      last_start = e;
      e += d.len;
      if (d.cls & kClassNewline) newline_end = e;
    }
    if (newline_end != 0) return newline_end;
    if (e == n_ || last_start == i) return e;
    return last_start;
  }

  const unsigned char* p_;
  std::size_t n_;
  const std::uint16_t* index_;
  const std::uint8_t* blocks_;
  const std::uint8_t* ascii_;  // the block of U+0000..U+00FF
  std::size_t pos_ = 0;
};

}  // namespace kiv::context::budget
