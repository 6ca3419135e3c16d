// Unicode classes the Markdown parser needs, as sorted static tables generated from
// Node's Unicode data by scripts/gen_markdown_unicode.mjs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::source::markdown::unicode {

struct CodeRange {
  char32_t first;
  char32_t last;
};

extern const CodeRange kPunctuation[];
extern const std::size_t kPunctuationSize;
extern const CodeRange kSpaceSeparators[];
extern const std::size_t kSpaceSeparatorsSize;
extern const CodeRange kAlphanumeric[];
extern const std::size_t kAlphanumericSize;

}  // namespace kiv::source::markdown::unicode
