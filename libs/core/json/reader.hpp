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

// What parsing a text builds, bounded from above in one pass over its bytes that builds nothing and
// judges no syntax: `values` counts one for the text's own value and one for each `[`, `{`, `,` and `:`
// outside strings (so an element counts one, an object member two), `string_bytes` the bytes between the
// quotes of its strings and keys. The pass stops once `values` is past `limit`. What a parse holds grows
// with both, which a caller can bound before it parses.
struct ValueCount {
  size_t values = 0;
  size_t string_bytes = 0;
};
ValueCount count_values(std::string_view text, size_t limit);

// " at line L column C" for a failure after `consumed` bytes of `text`.
std::string position_suffix(std::string_view text, size_t consumed);

}  // namespace kiv::core::json
