// Base64 with the standard alphabet (A-Z a-z 0-9 + /), as used by HTTP Basic
// credentials and other published token formats.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::core::base64 {

enum class Padding : uint8_t {
  Required,  // length a multiple of 4, '=' filling the last group exactly
  None,      // no '=' at all; the last group may hold 2 or 3 characters
};

// Decodes `text`; nullopt when a character lies outside the alphabet, the
// padding does not follow `padding`, or the unused low bits of the last
// character are not zero (so every byte string has exactly one encoding).
std::optional<std::string> decode(std::string_view text, Padding padding);

// Padded standard encoding.
std::string encode(std::string_view bytes);

}  // namespace kiv::core::base64
