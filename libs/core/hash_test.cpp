/*
 * Checks SHA-256 and HMAC-SHA-256 results against known digests. Each SHA-256 input goes through
 * the one-shot calls for hex, raw bytes and prefixed fingerprint, then through a stream fed in
 * pieces, and all must agree with one expected hex text.
 */
#include "core/hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kiv::core::hash {
namespace {

std::string hex_of(std::string_view raw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Read as unsigned char, a byte from 0x80 up stays positive, so both halves index the digits:
  // 0xba gives digits[11] and digits[10], "ba".
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(Sha256, KnownDigestsOneShotAndInPieces) {
  struct Case {
    std::string input;
    std::string_view hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Two blocks once padded.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 16));
    EXPECT_EQ(sha256_hex(c.input), c.hex);
    const Sha256 raw = sha256(c.input);
    EXPECT_EQ(hex_of(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())), c.hex);
    EXPECT_EQ(sha256_fingerprint(c.input), "sha256:" + std::string(c.hex));
    // Uneven pieces that straddle the 64-byte blocks give the same digest as the whole.
    Sha256Stream stream;
    size_t at = 0;
    // Steps run 1, 4, 13, 40, 121, so pieces end at 1, 5, 18, 58 and 179, and the fifth crosses
    // bytes 64 and 128. The empty input skips the loop, so finishing without an update is tested
    // too.
    for (size_t step = 1; at < c.input.size(); step = step * 3 + 1) {
      const size_t n = std::min(step, c.input.size() - at);
      stream.update(std::string_view(c.input).substr(at, n));
      at += n;
    }
    EXPECT_EQ(stream.finish_fingerprint(), "sha256:" + std::string(c.hex));
  }
}

TEST(Sha256, HmacKnownValues) {
  EXPECT_EQ(hex_of(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is hashed first.
  EXPECT_EQ(
      hex_of(hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

}  // namespace
}  // namespace kiv::core::hash
