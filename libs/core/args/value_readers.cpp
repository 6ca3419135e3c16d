/*
 * Turns the text of one command-line value into a number, an identifier, a listed word or valid
 * UTF-8. The readers that can refuse return the reason as the error string, while find_word
 * answers nullptr when nothing matches. Both integer readers test for overflow before they add a
 * digit, so the running value never wraps.
 */
#include "core/args/value_readers.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace kiv::core::args {

std::expected<uint64_t, std::string> read_unsigned(std::string_view text, uint64_t min, uint64_t max) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is refused just as empty text is.
  if (digits.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const auto digit = static_cast<uint64_t>(c - '0');
    // Holds exactly when value * 10 + digit would pass UINT64_MAX. With value 1844674407370955161,
    // a digit 5 still fits and a digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      return std::unexpected(std::string("number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  // The range is checked only once the whole number is read, so text beyond 64 bits is "too large"
  // whatever max is.
  if (value < min || value > max)
    return std::unexpected(fmt::format("{} is not in {}..={}", value, min, max));
  return value;
}

std::expected<int64_t, std::string> read_signed(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  // The magnitude of the smallest value is one more than that of the largest.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const auto digit = static_cast<uint64_t>(c - '0');
    // With limit 2^63 - 1, a final 8 after 922337203685477580 is refused; with the negative limit
    // 2^63 it is accepted.
    if (value > (limit - digit) / 10) {
      return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                  : "number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(value);
  // 2^63 has no positive int64_t counterpart to negate, so the smallest value is returned
  // directly.
  return value == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(value);
}

namespace {

// Upper-case Crockford symbol of an ASCII byte, or 0.
char crockford_upper(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c >= '0' && c <= '9') return c;
  if (c < 'A' || c > 'Z' || c == 'I' || c == 'L' || c == 'O' || c == 'U') return 0;
  return c;
}

}  // namespace

std::expected<std::string, std::string> read_ulid(std::string_view text) {
  // Length is counted in characters, so a multi-byte character is an invalid character, not a length error.
  if (text::character_count(text) != 26) return std::unexpected(std::string("invalid length"));
  std::string upper;
  upper.reserve(26);
  // This walks bytes although the length was counted in characters. Only ASCII symbols pass, so a
  // result always has 26 bytes.
  for (char c : text) {
    const char symbol = crockford_upper(c);
    if (symbol == 0) return std::unexpected(std::string("invalid character"));
    upper.push_back(symbol);
  }
  return upper;
}

const Word* find_word(std::span<const Word> words, std::string_view text) {
  for (const auto& w : words) {
    // The result points into the caller's `words` and lives no longer than they do; the first
    // match in table order wins.
    if (w.name == text) return &w;
    for (auto alias : w.aliases) {
      if (alias == text) return &w;
    }
  }
  return nullptr;
}

std::string possible_values(std::span<const Word> words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ", ";
    out += w.name;
  }
  return out;
}

std::string lossy_text(std::string_view raw) {
  if (text::is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  for (size_t pos = 0; pos < raw.size();) {
    size_t length = 1;
    text::append_utf8(out, text::decode_utf8(raw, pos, &length));
    pos += length;
  }
  return out;
}

}  // namespace kiv::core::args
