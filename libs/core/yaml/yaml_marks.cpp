#include "core/yaml/yaml_marks.hpp"

#include <algorithm>

namespace kiv::core::yaml {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A UTF-8 continuation byte never starts a character. libyaml refuses text that is not UTF-8,
// so counting lead bytes counts its characters.
bool starts_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

size_t first_counted_byte(std::string_view text) {
  return text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
}

}  // namespace

std::vector<size_t> char_offset_table(std::string_view text) {
  std::vector<size_t> table;
  table.reserve(text.size() + 1);
  for (size_t i = first_counted_byte(text); i < text.size(); ++i)
    if (starts_character(text[i])) table.push_back(i);
  table.push_back(text.size());
  return table;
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
  size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  return static_cast<size_t>(std::count_if(text.begin() + static_cast<std::ptrdiff_t>(line_start),
                                           text.begin() + static_cast<std::ptrdiff_t>(offset), starts_character));
}

YamlPosition position_at(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  auto before = text.substr(0, offset);
  return YamlPosition{offset, 1 + static_cast<uint64_t>(std::count(before.begin(), before.end(), '\n')),
                      1 + column_of(text, offset)};
}

}  // namespace kiv::core::yaml
