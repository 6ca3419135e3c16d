// Turning libyaml's marks into positions in the text.
//
// libyaml counts marks in characters, not bytes, skips a leading byte order mark, and its own
// line counter also breaks at U+0085, U+2028 and U+2029. Positions that users and editors see
// are bytes, lines counted by line feeds, and columns counted in characters from the last line
// feed, so they are computed here from the text itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv::core::yaml {

// A place in a text: the byte offset, the 1-based line (1 plus the line feeds before it) and
// the 1-based column (1 plus the characters between the line's start and it; a carriage
// return is an ordinary character).
struct YamlPosition {
  size_t offset = 0;
  uint64_t line = 1;
  uint64_t column = 1;
  friend bool operator==(const YamlPosition&, const YamlPosition&) = default;
};

// Turns libyaml's character indexes into byte offsets. The parser reports marks almost in
// order, so the cursor walks from the last mark it turned instead of holding a table of every
// character. A leading byte order mark is not counted, as libyaml does not count it.
class MarkCursor {
 public:
  explicit MarkCursor(std::string_view text);
  // The byte offset at which character `index` begins (the text's length for the index just
  // past the last character), or nothing for an index beyond that.
  std::optional<size_t> byte_offset(size_t index);

 private:
  std::string_view text_;
  size_t index_ = 0;
  size_t offset_ = 0;
};

// The byte offset of libyaml's character index `index`, found by one walk over the text; an
// index past the end gives the text's length.
size_t byte_offset_of_mark(std::string_view text, size_t index);

// 0-based column of `offset`: the characters between the last line feed before it (or the
// start of the text and its byte order mark) and it.
size_t column_of(std::string_view text, size_t offset);

YamlPosition position_at(std::string_view text, size_t offset);

}  // namespace kiv::core::yaml
