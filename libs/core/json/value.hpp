// The JSON value model of the whole system and its two canonical text forms.
//
// `Json` is nlohmann::json: objects are std::map, so members are always held
// and walked in ascending byte order of their keys; numbers keep unsigned,
// signed and floating point apart. nlohmann's own operator== treats 1 and 1.0
// as equal, so conflict checks use `json_equal`, which does not.
//
// The compact and pretty writers are ours: their bytes are hashed and stored
// (target hashes, fingerprints, receipts), so their output is a file format.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace kiv::core {

using Json = nlohmann::json;

namespace json {

// Deepest nesting any writer or walker accepts; readers refuse deeper input first.
inline constexpr int kMaxDepth = 128;

// Strict structural equality: kinds must match (1 != 1.0, 1 != -1 as signed), object
// members compared by key, arrays element-wise.
bool json_equal(const Json& a, const Json& b);

// Compact text: no white space outside strings, object members in key byte order,
// strings escaped as \" \\ \b \f \n \r \t and \u00xx (lower-case hex) for other C0
// characters, everything else (DEL, non-ASCII) raw UTF-8; integers in decimal; floats
// in the shortest form that reads back to the same value (always with a fraction or
// an exponent, e.g. 1.0, 1e20, 1.5e-7).
std::string compact(const Json& value);
void append_compact(std::string& out, const Json& value);

// Pretty text: two-space indent, "key": value, empty containers as {} and [].
std::string pretty(const Json& value);
void append_pretty(std::string& out, const Json& value, int indent = 0);

// Both writers take values of any depth without recursing. A value meant to be
// stored must also read back: the readers accept at most kMaxDepth - 1 levels,
// so validators refuse a value whose nesting_depth reaches kMaxDepth.

// True when every string and every object key is valid UTF-8 (no overlong
// forms, surrogates or truncated sequences), as the readers demand. Never recurses.
bool texts_are_utf8(const Json& value);

// Levels of open containers: 0 for a scalar, 1 for [] or {"a":1}; at most `cap`, where the walk stops.
// Never recurses.
int nesting_depth(const Json& value, int cap = std::numeric_limits<int>::max());

// Whether a value's compact text reads back through the readers: every text
// valid UTF-8 and fewer than kMaxDepth levels. Fails with InvalidInput
// "<what> contains text that is not valid UTF-8" or "<what> nests deeper than
// 127 levels".
Status check_readable(const Json& value, std::string_view what);

// Pieces shared with the record writers.
void append_quoted(std::string& out, std::string_view text);
// A line break and `indent` levels of two spaces.
void append_newline(std::string& out, size_t indent);
void append_float(std::string& out, double v);
std::string format_float(double v);

// Size of the compact text without building it.
size_t compact_size(const Json& value);

// JSON kind words used in reading errors and messages.
std::string_view kind_name(const Json& value);

}  // namespace json
}  // namespace kiv::core
