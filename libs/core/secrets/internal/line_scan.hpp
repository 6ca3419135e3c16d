// Line and white-space steps the secret scanners share: every one judges white space by
// Unicode, as the classifier's patterns do, so that the scanners agree on where a line's text
// begins.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "core/text.hpp"

namespace kiv::core::secrets::internal {

inline constexpr size_t npos = std::string_view::npos;

// `s` without its leading Unicode white space.
inline std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    if (!text::is_unicode_whitespace(text::decode_utf8(s, i, &n))) break;
    i += n;
  }
  return s.substr(i);
}

// The offset of the line feed ending the line that holds `pos`, or the text's end.
inline size_t line_end(std::string_view text, size_t pos) {
  size_t nl = text.find('\n', pos);
  return nl == npos ? text.size() : nl;
}

// The ':' and '=' (assignments' separators) of a text, left to right: one byte search for each, whose
// answer stands until it is passed (find_first_of would look each byte up in the set by a call of its own).
class Separators {
 public:
  explicit Separators(std::string_view text) : text_(text) {}
  // The first separator at or after `from`, or npos.
  size_t next(size_t from) {
    if (colon_ != npos && (colon_ < from || !known_)) colon_ = text_.find(':', from);
    if (equals_ != npos && (equals_ < from || !known_)) equals_ = text_.find('=', from);
    known_ = true;
    return std::min(colon_, equals_);
  }

 private:
  std::string_view text_;
  bool known_ = false;
  size_t colon_ = 0;
  size_t equals_ = 0;
};

// Whether `text` ends in `word` (lower-case ASCII letters) in any case.
inline bool ends_with_caseless(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  text.remove_prefix(text.size() - word.size());
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != word[i]) return false;
  }
  return true;
}

// Leading white space of a line (not its line feed), in bytes.
inline size_t indentation(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] != '\n') {
    size_t n;
    if (!text::is_unicode_whitespace(text::decode_utf8(line, i, &n))) break;
    i += n;
  }
  return i;
}

}  // namespace kiv::core::secrets::internal
