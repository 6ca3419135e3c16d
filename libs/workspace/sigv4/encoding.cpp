#include "workspace/sigv4/encoding.hpp"

#include "core/hash.hpp"
#include "core/text.hpp"

namespace kiv::workspace::sigv4 {

std::string payload_hash(std::string_view bytes) {
  return core::hash::sha256_hex(bytes);
}

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string uri_encode(std::string_view bytes, std::string_view extra_safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (is_unreserved(c) || (c < 0x80 && extra_safe.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && core::text::is_hex_digit(text[i + 1]) &&
        core::text::is_hex_digit(text[i + 2])) {
      bytes.push_back(static_cast<char>(core::text::hex_digit_value(text[i + 1]) * 16 +
                                        core::text::hex_digit_value(text[i + 2])));
      i += 2;
      continue;
    }
    bytes.push_back(text[i]);
  }
  return core::text::lossy_utf8(bytes);
}

}  // namespace kiv::workspace::sigv4
