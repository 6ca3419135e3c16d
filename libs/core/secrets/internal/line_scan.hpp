// Line and white-space steps the secret scanners share: every one judges white space by
// Unicode, as the classifier's patterns do, so that the scanners agree on where a line's text
// begins.
#pragma once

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
