// A pull reader over JSON text that reports: every step either takes what it expects or fails with the
// system's own message and its place (" at line L column C"). The parser (reader.hpp) builds values with
// it, and the record codec reads records straight from text with it, in one pass and without a tree, so
// that the first fault in text order is the one reported.
//
// Places: a fault in the text itself points at the offending byte (at the end of the text, at its last
// byte); a fault of what was read (a wrong kind, a value out of range, an unknown key) points at the last
// byte taken when it surfaced (positioned()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/buffered_value.hpp"
#include "core/json/value.hpp"

namespace kiv::core::json {

enum class DuplicateKeys : uint8_t {
  LastWins,  // a later member replaces an earlier one with the same key
  Refuse,    // "duplicate field `{key}`"
};

class TextReader {
 public:
  // Nesting counter: the outermost container is level 1, at most max_depth - 1 levels may be open; the
  // next is refused with "recursion limit exceeded".
  explicit TextReader(std::string_view text, int max_depth = kMaxDepth,
                      DuplicateKeys duplicates = DuplicateKeys::LastWins)
      : s_(text), duplicates_(duplicates), depth_(max_depth) {}

  std::string_view text() const { return s_; }
  size_t pos() const { return p_; }
  bool at_end() const { return p_ >= s_.size(); }
  void skip_ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }
  // Skips white space; the next byte, or 0 at the end (at_end() tells a NUL byte from the end).
  char peek() {
    skip_ws();
    return p_ < s_.size() ? s_[p_] : '\0';
  }
  // Takes one byte the caller has looked at.
  void advance() { ++p_; }

  // ---- failures ----
  // A fault in the text at byte `offending`.
  Error syntax_at(std::string_view message, size_t offending) const;
  // A fault where the text ended.
  Error syntax_eof(std::string_view message) const;
  // `error` (a fault of what was read) with the place of the last byte taken; an error of another kind
  // than Json is left as it is.
  Error positioned(Error error) const;

  // ---- values ----
  // One whole value, its containers counted against the nesting bound.
  Result<Json> value();
  // One whole value held as it stands in the text, its containers counted against the nesting bound.
  Result<BufferedValue> buffered_value();
  // One whole value, checked and passed over: nothing is kept and its containers are not counted.
  Status skip_value();
  // A string, at its opening quote, appended to `out` unescaped.
  Status string(std::string& out);
  // A string at its opening quote: a view into the text when it holds no escape, else unescaped into
  // `scratch`.
  Status string_view(std::string_view& out, std::string& scratch);
  // A number, at its first byte: unsigned, signed (negative) or floating point as the parser keeps them.
  Result<Json> number();
  // A value that is not a container, at its first byte ("expected value" for a byte that starts none).
  Result<Json> scalar();
  // `word` (true, false, null) at its first byte.
  Status ident(std::string_view word);

  // ---- containers ----
  // Takes the opening bracket at the reader's place, counting one level.
  Status enter();
  // Gives the level back, once its closing bracket was taken.
  void leave() { ++depth_; }
  // After the opening bracket: false (the bracket taken, the level given back) when it closes at once.
  Result<bool> first_entry(char close);
  // After an entry: true after a comma that another entry follows, false (the bracket taken, the level
  // given back) at the close.
  Result<bool> next_entry(char close);
  // Before an object member's key: the key's opening quote must come next.
  Status key_start();
  // After the opening bracket, each entry up to the closing one: `entry` reads one (an object's key
  // included) and gives a Status.
  template <class Entry>
  Status entries(char close, Entry entry) {
    KIV_TRY_ASSIGN(bool more, first_entry(close));
    while (more) {
      KIV_TRY(entry());
      KIV_TRY_ASSIGN(more, next_entry(close));
    }
    return {};
  }
  // After an object key.
  Status colon();
  // An object member's key, its colon taken too.
  Status member_key(std::string& out);
  // Only white space may follow the value read: "trailing characters" at the first other byte.
  Status finish();

 private:
  Result<Json> array();
  Result<Json> object();
  Result<uint32_t> hex4();
  std::string_view eof_inside(char close) const {
    return close == ']' ? "EOF while parsing a list" : "EOF while parsing an object";
  }

  std::string_view s_;
  DuplicateKeys duplicates_;
  size_t p_ = 0;
  int depth_;
};

}  // namespace kiv::core::json
