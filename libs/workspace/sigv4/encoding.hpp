// The byte encodings that Signature Version 4 signing and the shared store's
// object layout have in common: the content digest, URI encoding and percent
// decoding.
#pragma once

#include <string>
#include <string_view>

namespace kiv::workspace::sigv4 {

// Lower-case hex SHA-256 of the bytes (64 characters): the signed payload hash
// and the exchange's content digest.
std::string payload_hash(std::string_view bytes);

// Every byte except A-Z a-z 0-9 - . _ ~ and the ASCII characters of
// `extra_safe` becomes "%" and two upper-case hex digits; bytes of 0x80 and
// above are always encoded.
std::string uri_encode(std::string_view bytes, std::string_view extra_safe = {});

// "%" and two hex digits (either case) become that byte; any other "%" is
// copied. The bytes are then read as UTF-8, an invalid sequence becoming U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace kiv::workspace::sigv4
