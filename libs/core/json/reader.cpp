#include "core/json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "core/json/text_cursor.hpp"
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

namespace {

// What the allocator takes for a block of `bytes`: its size field, rounded up to 16, at least 32; a block
// of 64 KiB or more is mapped on its own (from 128 KiB by default, less counted would undercount a page).
size_t block(size_t bytes) {
  const size_t chunk = std::max<size_t>(32, (bytes + 8 + 15) & ~size_t{15});
  return bytes >= 65536 ? chunk + 4096 : chunk;
}

constexpr size_t kListBytes = 32;     // a list's vector
constexpr size_t kObjectBytes = 64;   // an object's map
constexpr size_t kMemberBytes = 96;   // a member's node: key, value, links
constexpr size_t kStringBytes = 48;   // a string value's string
constexpr size_t kElementBytes = 16;  // a value in a list's buffer
constexpr size_t kInnerString = 15;   // the bytes a string holds without a buffer
constexpr size_t kFirstBuffer = 30;   // the least a string's buffer holds

// The buffer of a string of `bytes` between its quotes.
size_t string_buffer(size_t bytes) {
  return bytes > kInnerString ? block(std::max(bytes, kFirstBuffer) + 1) : 0;
}

// One container open in the text.
struct Open {
  bool list = false;
  bool entries = false;  // something other than white space stood after its bracket
  size_t commas = 0;
};

}  // namespace

size_t parse_held_bytes(std::string_view text, size_t limit) {
  // The parser refuses the level past kMaxDepth - 1, and builds nothing after it.
  Open open[kMaxDepth];
  size_t depth = 0;
  size_t held = 0;
  size_t regrowth = 0;  // the largest buffer a list grew from
  // A string just read, not yet known to be a key or a value.
  bool after_string = false;
  size_t string_bytes = 0;
  auto settle_string = [&](bool key) {
    if (!after_string) return;
    held += string_buffer(string_bytes) + (key ? 0 : kStringBytes);
    after_string = false;
  };
  auto close = [&] {
    const Open& top = open[--depth];
    if (!top.list || !top.entries) return;
    const size_t capacity = std::bit_ceil(top.commas + 1);
    held += block(capacity * kElementBytes);
    if (capacity > 1) regrowth = std::max(regrowth, block(capacity / 2 * kElementBytes));
  };
  auto entered = [&] {
    if (depth > 0) open[depth - 1].entries = true;
  };
  for (size_t at = 0; at < text.size() && held + regrowth <= limit;) {
    const char c = text[at++];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        continue;
      case '[':
      case '{':
        settle_string(false);
        entered();
        if (depth + 1 >= static_cast<size_t>(kMaxDepth)) {
          at = text.size();
          break;
        }
        held += c == '[' ? kListBytes : kObjectBytes;
        open[depth++] = Open{c == '[', false, 0};
        break;
      case ']':
      case '}':
        settle_string(false);
        if (depth > 0) close();
        break;
      case ',':
        settle_string(false);
        if (depth > 0) ++open[depth - 1].commas;
        break;
      case ':':
        settle_string(true);
        held += kMemberBytes;
        break;
      case '"': {
        settle_string(false);
        entered();
        // To the closing quote; a backslash takes the byte after it along.
        const size_t start = at;
        for (;;) {
          at = skip_plain_string_bytes(text, at);
          if (at >= text.size() || text[at] == '"') break;
          at += text[at] == '\\' ? 2 : 1;
        }
        after_string = true;
        string_bytes = std::min(at, text.size()) - start;
        ++at;
        break;
      }
      default:
        settle_string(false);
        entered();
        break;
    }
  }
  settle_string(false);
  // A text cut short holds what it built up to its end.
  while (depth > 0) close();
  // The allocator hands out a block a little larger now and then, when what splitting it would leave is
  // too small to keep.
  const size_t counted = held + regrowth;
  return counted + counted / 64;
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
