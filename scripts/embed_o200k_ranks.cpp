// Build-time tool: turns the o200k_base ranks shipped in the pinned tiktoken package into the
// canonical rank file ("base64 SP rank LF" in rank order), refuses it unless its SHA-256 is the
// recorded one, and writes a C++ source that embeds the file in the binary.
//
// usage: embed_o200k_ranks <o200k_base.json> <expected-sha256> <out.tiktoken> <out.cpp>
//
// The package keeps the ranks as one compact text: a placeholder word, the first rank, then the
// base64 of every token in rank order, all separated by single spaces.
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int fail(const std::string& message) {
  std::cerr << "embed_o200k_ranks: " << message << "\n";
  return 1;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

bool base64_alphabet_only(const std::string& word) {
  if (word.empty()) return false;
  for (char c : word) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// Written next to the target and renamed, so a failed run never leaves a half file behind.
bool write_file(const std::filesystem::path& path, const std::string& data) {
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: embed_o200k_ranks <o200k_base.json> <sha256> <out.tiktoken> <out.cpp>");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return fail(std::string("cannot read ") + argv[1]);
  std::string compact;
  try {
    auto doc = nlohmann::json::parse(in);
    compact = doc.at("bpe_ranks").get<std::string>();
  } catch (const std::exception& e) {
    return fail(std::string("cannot read bpe_ranks: ") + e.what());
  }

  std::istringstream words(compact);
  std::string placeholder, first;
  if (!(words >> placeholder >> first)) return fail("bpe_ranks is too short");
  unsigned long rank = 0;
  try {
    rank = std::stoul(first);
  } catch (const std::exception&) {
    return fail("bpe_ranks does not start with a rank");
  }
  std::string canonical;
  canonical.reserve(compact.size() * 2);
  std::string token;
  while (words >> token) {
    if (!base64_alphabet_only(token)) return fail("bpe_ranks holds a word that is not base64: " + token);
    canonical += token;
    canonical += ' ';
    canonical += std::to_string(rank++);
    canonical += '\n';
  }

  const std::string digest = sha256_hex(canonical);
  if (digest != argv[2]) return fail("rank file SHA-256 is " + digest + ", expected " + argv[2]);

  // Base64, spaces, digits and line feeds only, so one raw string literal holds it safely.
  std::string source =
      "// Generated at build time from the pinned tiktoken package; SHA-256 " + digest +
      ".\n#include <string_view>\n\nnamespace kiv::context::budget::detail {\n\n"
      "static const char kRankFile[] = R\"ranks(" + canonical + ")ranks\";\n\n"
      "std::string_view embedded_o200k_rank_file() { return {kRankFile, sizeof(kRankFile) - 1}; }\n\n"
      "}  // namespace kiv::context::budget::detail\n";
  if (!write_file(argv[3], canonical)) return fail(std::string("cannot write ") + argv[3]);
  if (!write_file(argv[4], source)) return fail(std::string("cannot write ") + argv[4]);
  return 0;
}
