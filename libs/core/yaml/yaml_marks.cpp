#include "core/yaml/yaml_marks.hpp"

#include <algorithm>
#include <cstring>

namespace kiv::core::yaml {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A UTF-8 continuation byte never starts a character. libyaml refuses text that is not UTF-8,
// so counting lead bytes counts its characters.
bool starts_character(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

size_t first_counted_byte(std::string_view text) {
  return text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
}

}  // namespace

MarkCursor::MarkCursor(std::string_view text) : text_(text), offset_(first_counted_byte(text)) {}

std::optional<size_t> MarkCursor::byte_offset(size_t index) {
  // Eight ASCII bytes are eight characters; long ASCII runs, as in padded values, go 32 at once.
  while (index_ < index && index - index_ >= 32 && text_.size() - offset_ >= 32) {
    uint64_t words[4];
    std::memcpy(words, text_.data() + offset_, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) break;
    offset_ += 32;
    index_ += 32;
  }
  while (index - index_ >= 8 && index_ < index && text_.size() - offset_ >= 8) {
    uint64_t word;
    std::memcpy(&word, text_.data() + offset_, sizeof word);
    if (word & 0x8080808080808080ull) break;
    offset_ += 8;
    index_ += 8;
  }
  while (index_ < index) {
    if (offset_ >= text_.size()) return std::nullopt;
    ++offset_;
    while (offset_ < text_.size() && !starts_character(text_[offset_])) ++offset_;
    ++index_;
  }
  while (index_ > index) {
    --offset_;
    while (!starts_character(text_[offset_])) --offset_;
    --index_;
  }
  return offset_;
}

size_t byte_offset_of_mark(std::string_view text, size_t index) {
  size_t i = first_counted_byte(text);
  for (; i < text.size(); ++i) {
    if (!starts_character(text[i])) continue;
    if (index == 0) return i;
    --index;
  }
  return text.size();
}

size_t column_of(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t last_break = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
  // A leading byte order mark is no character of the first line: the key after it stands at
  // column 0, and lines added at that key's column must have no indentation either.
  size_t line_start =
      last_break == std::string_view::npos ? std::min(first_counted_byte(text), offset) : last_break + 1;
  return static_cast<size_t>(std::count_if(text.begin() + static_cast<std::ptrdiff_t>(line_start),
                                           text.begin() + static_cast<std::ptrdiff_t>(offset),
                                           starts_character));
}

YamlPosition position_at(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  auto before = text.substr(0, offset);
  return YamlPosition{offset, 1 + static_cast<uint64_t>(std::count(before.begin(), before.end(), '\n')),
                      1 + column_of(text, offset)};
}

}  // namespace kiv::core::yaml
