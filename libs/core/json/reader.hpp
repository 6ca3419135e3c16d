// Reading JSON text into a Json value, with the system's own syntax messages
// ("EOF while parsing a value at line 1 column 0", "trailing comma at line 2
// column 5", ...), a nesting bound and a choice for repeated keys.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/text_reader.hpp"
#include "core/json/value.hpp"

namespace kiv::core::json {

struct ParseOptions {
  // Nesting counter: the outermost container is level 1, at most max_depth - 1 levels
  // may be open; the next is refused with "recursion limit exceeded".
  int max_depth = kMaxDepth;
  DuplicateKeys duplicates = DuplicateKeys::LastWins;
};

struct ParsedPrefix {
  Json value;
  size_t end = 0;  // byte offset just past the value
};

// The whole text must be one value, optionally surrounded by white space (space, tab, LF, CR).
// Errors are Json errors whose text ends in " at line {line} column {column}".
Result<Json> parse(std::string_view text, ParseOptions options = {});
// Reads the first value and reports where it ends; whatever follows is not looked at.
Result<ParsedPrefix> parse_prefix(std::string_view text, ParseOptions options = {});

// The heap bytes that parsing a text holds at most, counted in one pass over its bytes that builds
// nothing and judges no syntax, so that a caller can bound a parse before it runs it. The pass stops once
// the count is past `limit` (what it returns then is past it too).
//
// Each kind is counted as the parser builds it with glibc's allocator (a block takes its bytes and 8
// more, rounded up to 16, at least 32; one of 64 KiB or more is counted a page more) and libstdc++, whose
// Json value is 16 bytes, held in its list or in its member:
//   - a list: its vector, 32 bytes; with n elements, a buffer of 16 bytes times the power of two at or
//     above n (elements are appended one by one, each growth doubling); the buffer it grew from is held
//     beside the new one while its elements move, so the largest such buffer of the text counts once more;
//   - an object: its map, 64 bytes; each member (a `:` outside strings): its node of key, value and
//     links, 96 bytes;
//   - a string value: its string, 48 bytes; a string or key of more than 15 bytes between its quotes also
//     its buffer, for those bytes (at least 30: a string grows from its 15 inner bytes by doubling; one
//     with escapes is given the room of its text at once);
//   - a number, true, false or null: nothing beyond its place;
// and a 64th more: now and then the allocator hands out a block larger than asked, when what splitting it
// would leave is too small to keep. Measured (bench/core_json_bench.cpp) on lists of 1 to 262,145
// elements of each kind, objects of as many members, lists nested 127 deep and strings of up to 2 MiB,
// escaped or not: what a parse holds at its peak is 0.84 to 0.99 of the count for every kind.
size_t parse_held_bytes(std::string_view text, size_t limit);

// " at line L column C" for a failure after `consumed` bytes of `text`.
std::string position_suffix(std::string_view text, size_t consumed);

}  // namespace kiv::core::json
