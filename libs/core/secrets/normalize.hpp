// Text normalisation ahead of secret matching: undoes the tricks that hide a
// key word from a pattern without hiding it from a reader (\uXXXX escapes,
// fullwidth letters, ideographic spaces, invisible characters).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::core::secrets {

// One character of the normalised text and the byte offset in the input of
// the character or escape sequence that produced it.
struct NormalizedChar {
  char32_t ch;
  size_t input_offset;
};

// \uXXXX (four hex digits, not a surrogate) becomes its character; U+FF01..U+FF5E
// fold to U+0021..U+007E; U+3000 becomes a space; U+200B..U+200F, U+202A..U+202E,
// U+2060..U+206F and U+FEFF are dropped. Bytes that are not UTF-8 become U+FFFD,
// so the result is always valid UTF-8. Letters keep their case.
std::string normalize_text(std::string_view text);
std::vector<NormalizedChar> normalized_chars(std::string_view text);

// The normalised text without a copy when nothing changes: returns `text`
// itself, or a view of `storage` holding the normalised copy.
std::string_view normalize_view(std::string_view text, std::string& storage);
// The same, and the offsets in the normalised text (ascending) of the ',', ':'
// and ';' that the input wrote in their fullwidth forms (U+FF0C, U+FF1A,
// U+FF1B), as characters or escapes: tests that look for those marks in prose
// must see them as written.
std::string_view normalize_view(std::string_view text, std::string& storage,
                                std::vector<size_t>& fullwidth_marks);

// Maps byte offsets of the normalised text back to the input: `offsets` must
// be sorted ascending; each is replaced by the input offset of the character
// that produced the normalised byte there (the input's length for offsets at
// or past the end).
void map_to_input_offsets(std::string_view text, std::vector<size_t>& offsets);

}  // namespace kiv::core::secrets
