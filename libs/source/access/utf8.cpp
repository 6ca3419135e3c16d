/*
 * Walks the bytes one sequence at a time: the lead byte fixes how many continuation bytes must
 * follow and the range of the second, and the first sequence that breaks this ends the walk.
 */
#include "source/access/utf8.hpp"

#include <fmt/format.h>

namespace kiv::source::access {

std::optional<std::string> utf8_error(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  for (size_t i = 0; i < s.size();) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      // The narrowed second byte shuts out overlong forms (E0 80), surrogates (ED A0) and values
      // above U+10FFFF (F4 90).
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    size_t good = 0;
    for (size_t k = 1; k <= need; ++k) {
      if (i + k >= s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const unsigned char c = byte(i + k);
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      // For E2 82 41, good is 1, so two bytes are reported.
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good + 1, i);
      ++good;
    }
    i += need + 1;
  }
  return std::nullopt;
}

}  // namespace kiv::source::access
