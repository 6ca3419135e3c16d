#include "workspace/sigv4/signing.hpp"

#include <algorithm>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "workspace/sigv4/encoding.hpp"

namespace kiv::workspace::sigv4 {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string lower_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The value's words, split at runs of Unicode white space, joined by single spaces.
std::string collapse_whitespace(std::string_view value) {
  std::string out;
  bool pending_space = false;
  size_t pos = 0;
  while (pos < value.size()) {
    size_t length = 1;
    char32_t c = core::text::decode_utf8(value, pos, &length);
    if (core::text::is_unicode_whitespace(c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(value.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

}  // namespace

std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      pairs.emplace_back(uri_encode(percent_decode(name)), uri_encode(percent_decode(value)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += name;
    out.push_back('=');
    out += value;
  }
  return out;
}

CanonicalHeaders canonical_headers(const HeaderList& headers) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [name, value] : headers) {
    std::string lower = ascii_lower(name);
    std::string collapsed = collapse_whitespace(value);
    auto same = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == lower; });
    if (same == entries.end()) {
      entries.emplace_back(std::move(lower), std::move(collapsed));
    } else {
      same->second.push_back(',');
      same->second += collapsed;
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  CanonicalHeaders out;
  for (const auto& [name, value] : entries) {
    out.block += name;
    out.block.push_back(':');
    out.block += value;
    out.block.push_back('\n');
    if (!out.signed_names.empty()) out.signed_names.push_back(';');
    out.signed_names += name;
  }
  return out;
}

std::string canonical_request(std::string_view method, std::string_view path, std::string_view query,
                              const HeaderList& headers, std::string_view payload_hash) {
  CanonicalHeaders canonical = canonical_headers(headers);
  std::string out(method);
  out.push_back('\n');
  out += uri_encode(percent_decode(path.empty() ? std::string_view("/") : path), "/");
  out.push_back('\n');
  out += canonical_query(query);
  out.push_back('\n');
  out += canonical.block;
  out.push_back('\n');
  out += canonical.signed_names;
  out.push_back('\n');
  out += payload_hash;
  return out;
}

std::string string_to_sign(std::string_view request_time, std::string_view scope,
                           std::string_view canonical_request) {
  std::string out(kAlgorithm);
  out.push_back('\n');
  out += request_time;
  out.push_back('\n');
  out += scope;
  out.push_back('\n');
  out += core::hash::sha256_hex(canonical_request);
  return out;
}

std::string signing_key(std::string_view secret_key, std::string_view date_stamp, std::string_view region,
                        std::string_view service) {
  std::string key = "AWS4";
  key += secret_key;
  std::string k1 = hmac_sha256(key, date_stamp);
  std::string k2 = hmac_sha256(k1, region);
  std::string k3 = hmac_sha256(k2, service);
  return hmac_sha256(k3, "aws4_request");
}

std::string authorization(std::string_view access_key, std::string_view secret_key, std::string_view region,
                          std::string_view service, std::string_view request_time,
                          std::string_view signed_names, std::string_view canonical_request) {
  std::string_view date_stamp = request_time.substr(0, 8);
  std::string scope(date_stamp);
  scope.push_back('/');
  scope += region;
  scope.push_back('/');
  scope += service;
  scope += "/aws4_request";
  std::string key = signing_key(secret_key, date_stamp, region, service);
  std::string signature = lower_hex(hmac_sha256(key, string_to_sign(request_time, scope, canonical_request)));
  std::string out(kAlgorithm);
  out += " Credential=";
  out += access_key;
  out.push_back('/');
  out += scope;
  out += ", SignedHeaders=";
  out += signed_names;
  out += ", Signature=";
  out += signature;
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  return core::hash::hmac_sha256(key, message);
}

}  // namespace kiv::workspace::sigv4
