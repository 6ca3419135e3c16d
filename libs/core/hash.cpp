#include "core/hash.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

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

Sha256 sha256(std::string_view bytes) {
  Sha256 digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest = sha256(bytes);
  return to_hex(digest.data(), digest.size());
}

std::string sha256_fingerprint(std::string_view bytes) {
  return "sha256:" + sha256_hex(bytes);
}

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void Sha256Stream::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

std::string Sha256Stream::finish_fingerprint() {
  Sha256 digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &len);
  return "sha256:" + to_hex(digest.data(), digest.size());
}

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
