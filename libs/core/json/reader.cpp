#include "core/json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/json/text_reader.hpp"

namespace kiv::core::json {

std::string position_suffix(std::string_view text, size_t consumed) {
  if (consumed > text.size()) consumed = text.size();
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < consumed; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return fmt::format(" at line {} column {}", line, consumed - line_start);
}

ValueCount count_values(std::string_view text, size_t limit) {
  ValueCount count{1, 0};
  for (size_t at = 0; at < text.size() && count.values <= limit;) {
    switch (text[at++]) {
      case '[':
      case '{':
      case ',':
      case ':':
        ++count.values;
        break;
      case '"': {
        // To the closing quote; a backslash takes the byte after it along.
        const size_t start = at;
        while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
        count.string_bytes += std::min(at, text.size()) - start;
        ++at;
        break;
      }
      default:
        break;
    }
  }
  return count;
}

Result<ParsedPrefix> parse_prefix(std::string_view text, ParseOptions options) {
  TextReader reader(text, options.max_depth, options.duplicates);
  KIV_TRY_ASSIGN(Json v, reader.value());
  return ParsedPrefix{std::move(v), reader.pos()};
}

Result<Json> parse(std::string_view text, ParseOptions options) {
  TextReader reader(text, options.max_depth, options.duplicates);
  KIV_TRY_ASSIGN(Json v, reader.value());
  KIV_TRY(reader.finish());
  return v;
}

}  // namespace kiv::core::json
