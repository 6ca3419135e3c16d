#include "core/hash.hpp"

// The digest functions proper: the generic interface would fetch its algorithm from a provider
// first, and building the provider's tables on first use costs milliseconds a process. Every
// command is a fresh process that hashes something, so the digest goes straight to the
// implementation (the same machine code, the same bytes).
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "core/text.hpp"

namespace kiv::core::hash {

namespace {
std::string to_hex(const unsigned char* d, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = hex[d[i] >> 4];
    s[2 * i + 1] = hex[d[i] & 15];
  }
  return s;
}
}  // namespace

// The digest functions are marked deprecated in favour of the generic interface. A warning
// pragma, not OpenSSL's own switch, which holds only where no earlier header of a unity batch has
// included OpenSSL first.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

Sha256 sha256(std::string_view bytes) {
  Sha256 digest{};
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, bytes.data(), bytes.size());
  SHA256_Final(digest.data(), &context);
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest = sha256(bytes);
  return to_hex(digest.data(), digest.size());
}

std::string sha256_fingerprint(std::string_view bytes) {
  return "sha256:" + sha256_hex(bytes);
}

Sha256Stream::Sha256Stream() : context_(new SHA256_CTX) {
  SHA256_Init(static_cast<SHA256_CTX*>(context_));
}

Sha256Stream::~Sha256Stream() {
  delete static_cast<SHA256_CTX*>(context_);
}

void Sha256Stream::update(std::string_view bytes) {
  SHA256_Update(static_cast<SHA256_CTX*>(context_), bytes.data(), bytes.size());
}

std::string Sha256Stream::finish_fingerprint() {
  Sha256 digest{};
  SHA256_Final(digest.data(), static_cast<SHA256_CTX*>(context_));
  return "sha256:" + to_hex(digest.data(), digest.size());
}

#pragma GCC diagnostic pop

std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

bool is_sha256_hex(std::string_view t) {
  return text::is_hex(t, 64);
}

bool is_sha256_fingerprint(std::string_view t) {
  return t.size() == 71 && t.substr(0, 7) == "sha256:" && is_sha256_hex(t.substr(7));
}

bool digest_equal(std::string_view a, std::string_view b) {
  return text::equal_ignoring_ascii_case(a, b);
}

}  // namespace kiv::core::hash
