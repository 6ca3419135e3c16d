// ULIDs: 48-bit millisecond time and 80 random bits from a secure source,
// written as 26 characters of Crockford base32 (upper case).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace kiv::core::ulid {

// A new ULID text for the given time (milliseconds since the epoch).
std::string generate(int64_t unix_millis);

// Fills `out` with `size` bytes from the kernel's secure generator; stops the process when it
// has none, since ids could then collide.
void random_bytes(unsigned char* out, size_t size);

// The text of a 128-bit value given big-endian, e.g. one derived from a digest.
std::string encode(const std::array<unsigned char, 16>& bytes);
// A new ULID text for the current time.
std::string generate_now();
// Valid ULID text (either case; the first character at most '7').
bool is_valid(std::string_view text);
// ULID text check: 26 Crockford base32 characters (either case, no I L O U), first at most '7'.
// Errors: "invalid length", "invalid character".
Status check_ulid_text(std::string_view text);
// The same check as a yes or no, telling also whether the text holds a lower-case letter.
bool is_ulid_text(std::string_view text, bool& has_lower);
// Upper-case form of a valid ULID text.
std::string canonical(std::string_view text);
// The 48-bit time of a valid ULID text.
uint64_t timestamp_ms(std::string_view text);

}  // namespace kiv::core::ulid
