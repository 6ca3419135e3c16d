#include "core/ulid.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace kiv::core::ulid {

namespace {
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

int value_of(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  for (int i = 0; i < 32; ++i)
    if (kAlphabet[i] == c) return i;
  return -1;
}
}  // namespace

namespace {

// 48 time bits, big-endian, then the 80 random bits.
std::string encode_parts(uint64_t millis, const std::array<unsigned char, 10>& rnd) {
  std::array<unsigned char, 16> bytes{};
  for (int i = 0; i < 6; ++i)
    bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(millis >> (40 - 8 * i));
  std::copy(rnd.begin(), rnd.end(), bytes.begin() + 6);
  return encode(bytes);
}

}  // namespace

void random_bytes(unsigned char* out, size_t size) {
  // The kernel's generator, straight: a library generator would first build its provider's
  // tables, milliseconds in every fresh process that makes an id.
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No secure randomness means identifiers could collide; nothing sound can continue.
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
}

std::string generate(int64_t unix_millis) {
  std::array<unsigned char, 10> rnd{};
  random_bytes(rnd.data(), rnd.size());
  return encode_parts(static_cast<uint64_t>(unix_millis), rnd);
}

std::string encode(const std::array<unsigned char, 16>& bytes) {
  // 128 bits written 5 at a time from the end; the first character carries the top 3.
  unsigned __int128 v = 0;
  for (unsigned char b : bytes) v = (v << 8) | b;
  std::string s(26, '0');
  for (int i = 25; i >= 0; --i) {
    s[static_cast<size_t>(i)] = kAlphabet[static_cast<int>(v & 31)];
    v >>= 5;
  }
  return s;
}

std::string generate_now() {
  // Several events of one write can share a revision and a creation time; their
  // order is their ids' order, so ids made in one process never decrease: within
  // one millisecond (or when the clock steps back) the last id's random part is
  // incremented instead of drawn again.
  static std::mutex mutex;
  static uint64_t last_ms = 0;
  static std::array<unsigned char, 10> last_rnd{};
  const auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  std::lock_guard lock(mutex);
  bool fresh = now > last_ms;
  if (!fresh) {
    size_t i = last_rnd.size();
    while (i > 0 && ++last_rnd[i - 1] == 0) --i;
    if (i == 0) {  // the random part wrapped: move on to the next millisecond
      ++last_ms;
      fresh = true;
    }
  } else {
    last_ms = now;
  }
  if (fresh) random_bytes(last_rnd.data(), static_cast<int>(last_rnd.size()));
  return encode_parts(last_ms, last_rnd);
}

namespace {
// The characters of a ULID's text: Crockford base32 in either case, so no I, L, O or U. Each byte's
// entry: kNotUlid for any other byte, kLowerUlid for a lower-case letter, 0 for a digit or capital.
constexpr uint8_t kNotUlid = 1;
constexpr uint8_t kLowerUlid = 2;
constexpr std::array<uint8_t, 256> kUlidCharacters = [] {
  std::array<uint8_t, 256> kinds{};
  for (int c = 0; c < 256; ++c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const int u = (c >= 'a' && c <= 'z') ? c - 32 : c;
    const bool ok = alnum && u != 'I' && u != 'L' && u != 'O' && u != 'U';
    kinds[static_cast<size_t>(c)] = !ok ? kNotUlid : (c >= 'a' && c <= 'z') ? kLowerUlid : 0;
  }
  return kinds;
}();
}  // namespace

bool is_ulid_text(std::string_view s, bool& has_lower) {
  // Five bits per character: a first character above '7' would not fit in 128 bits.
  if (s.size() != 26 || !(s[0] >= '0' && s[0] <= '7')) return false;
  uint8_t seen = 0;
  for (char c : s) seen |= kUlidCharacters[static_cast<unsigned char>(c)];
  has_lower = (seen & kLowerUlid) != 0;
  return (seen & kNotUlid) == 0;
}

Status check_ulid_text(std::string_view s) {
  bool has_lower = false;
  if (is_ulid_text(s, has_lower)) return {};
  return fail(Error::json(s.size() != 26 ? "invalid length" : "invalid character"));
}

bool is_valid(std::string_view text) {
  bool has_lower = false;
  return is_ulid_text(text, has_lower);
}

std::string canonical(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

uint64_t timestamp_ms(std::string_view text) {
  uint64_t v = 0;
  for (size_t i = 0; i < 10 && i < text.size(); ++i)
    v = (v << 5) | static_cast<uint64_t>(value_of(text[i]) & 31);
  return v;
}

}  // namespace kiv::core::ulid
