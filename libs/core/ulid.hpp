// ULIDs: 128-bit identifiers written as 26 characters of Crockford base32,
// a 48-bit millisecond timestamp followed by 80 random bits.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace kiv::core {

class Ulid {
 public:
  constexpr Ulid() = default;
  constexpr Ulid(uint64_t high, uint64_t low) : high_(high), low_(low) {}

  // A new id for the current time with random bits from the system's secure source.
  static Ulid generate();
  // Reads the 26-character text in either case; "I", "L", "O" and "U" are not digits.
  static Result<Ulid> parse(std::string_view text);
  // The 16 bytes read as one big-endian 128-bit number.
  static Ulid from_bytes(const std::array<uint8_t, 16>& bytes);

  // The 26-character upper-case text.
  std::string to_string() const;
  uint64_t high() const { return high_; }
  uint64_t low() const { return low_; }
  bool is_zero() const { return high_ == 0 && low_ == 0; }

  friend constexpr auto operator<=>(const Ulid&, const Ulid&) = default;

 private:
  uint64_t high_ = 0;
  uint64_t low_ = 0;
};

// True when `text` is a well-formed ULID text (what parse accepts).
bool is_ulid_text(std::string_view text);

}  // namespace kiv::core
