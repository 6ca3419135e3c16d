#include "core/ulid.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <random>

namespace kiv::core {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (int i = 10; i < 32; ++i) {
    if (kAlphabet[i] == c) return i;
  }
  return -1;
}

void fill_random(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  // The secure source failing is near impossible; fall back to the OS device via random_device.
  std::random_device device;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(device());
}

}  // namespace

Ulid Ulid::generate() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  std::array<uint8_t, 16> bytes{};
  for (int i = 0; i < 6; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  fill_random(bytes.data() + 6, 10);
  return from_bytes(bytes);
}

Ulid Ulid::from_bytes(const std::array<uint8_t, 16>& bytes) {
  uint64_t high = 0;
  uint64_t low = 0;
  for (size_t i = 0; i < 8; ++i) high = (high << 8) | bytes[i];
  for (size_t i = 8; i < 16; ++i) low = (low << 8) | bytes[i];
  return Ulid(high, low);
}

Result<Ulid> Ulid::parse(std::string_view text) {
  if (text.size() != 26) return fail(Error::invalid_input("ULID text must be 26 characters"));
  uint64_t high = 0;
  uint64_t low = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int v = digit_value(text[i]);
    if (v < 0) return fail(Error::invalid_input("ULID text contains an invalid character"));
    // The first digit carries only 3 bits of a 128-bit value.
    if (i == 0 && v > 7) return fail(Error::invalid_input("ULID text overflows 128 bits"));
    high = (high << 5) | (low >> 59);
    low = (low << 5) | static_cast<uint64_t>(v);
  }
  return Ulid(high, low);
}

std::string Ulid::to_string() const {
  std::string out(26, '0');
  uint64_t high = high_;
  uint64_t low = low_;
  for (int i = 25; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kAlphabet[low & 31];
    low = (low >> 5) | (high << 59);
    high >>= 5;
  }
  return out;
}

bool is_ulid_text(std::string_view text) { return Ulid::parse(text).has_value(); }

}  // namespace kiv::core
