// SHA-256 digests and the digest text forms.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kiv::core::hash {

using Sha256 = std::array<unsigned char, 32>;

// SHA-256 of the bytes, raw.
Sha256 sha256(std::string_view bytes);
// Lower-case 64-hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);
// "sha256:" followed by the lower-case digest: the fingerprint form.
std::string sha256_fingerprint(std::string_view bytes);
// SHA-256 over bytes fed in pieces, for content too large to hold whole or
// made of several parts.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  // The digest of everything fed so far, as "sha256:" and lower-case hex; the stream is spent.
  std::string finish_fingerprint();

 private:
  void* context_;  // SHA256_CTX, kept out of this header
};

// HMAC-SHA256, raw 32 bytes.
std::string hmac_sha256(std::string_view key, std::string_view message);

// 64 bytes, each an ASCII digit or a..f in either case.
bool is_sha256_hex(std::string_view text);
// "sha256:" followed by 64 hex digits in either case.
bool is_sha256_fingerprint(std::string_view text);
// Digests compare without regard to hex case: the same digest written in
// another case is the same digest.
bool digest_equal(std::string_view a, std::string_view b);

}  // namespace kiv::core::hash
