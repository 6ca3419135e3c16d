// Reading one command-line value of each kind. A refusal carries the reason
// that the parser puts after "invalid value '...' for '...': ".
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/args/command_table.hpp"

namespace kiv::core::args {

// Decimal digits with an optional leading "+", in [min, max]. No sign "-", no
// white space, no base prefix.
std::expected<uint64_t, std::string> read_unsigned(std::string_view text, uint64_t min, uint64_t max);

// Decimal digits with an optional leading "+" or "-", within the signed 64-bit range.
std::expected<int64_t, std::string> read_signed(std::string_view text);

// 26 characters of Crockford base32 (digits and letters but I, L, O and U),
// either case; returned in upper case. Refused with "invalid length" or
// "invalid character".
std::expected<std::string, std::string> read_ulid(std::string_view text);

// The name of the word that `text` names or aliases exactly, letter case included.
const Word* find_word(std::span<const Word> words, std::string_view text);

// "a, b, c": the names in order, aliases left out.
std::string possible_values(std::span<const Word> words);

// Process arguments are bytes: their text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(std::string_view raw);

}  // namespace kiv::core::args
