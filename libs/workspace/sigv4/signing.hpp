// AWS Signature Version 4 ("AWS4-HMAC-SHA256") for the S3-compatible store:
// pure functions over text and bytes. The caller passes the request time,
// credentials and region; the payload is always hashed and every header the
// request carries is signed. The canonical URI decodes the sent path once and
// encodes it again keeping "/", so an object path's "%2F" signs as "/".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::workspace::sigv4 {

// Ordered (name, value) pairs as the caller will send them.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct CanonicalHeaders {
  // "name:value\n" per header, names lower-cased and sorted.
  std::string block;
  // The names joined with ";".
  std::string signed_names;
};

// Pieces split at "&" and their first "=", decoded, re-encoded, sorted and joined.
std::string canonical_query(std::string_view query);
// Equal lower-case names merge (values joined with ","); white space runs in
// values collapse to one space and outer white space goes.
CanonicalHeaders canonical_headers(const HeaderList& headers);
std::string canonical_request(std::string_view method, std::string_view path, std::string_view query,
                              const HeaderList& headers, std::string_view payload_hash);
// `request_time` is "YYYYMMDDTHHMMSSZ".
std::string string_to_sign(std::string_view request_time, std::string_view scope,
                           std::string_view canonical_request);
// 32 raw bytes.
std::string signing_key(std::string_view secret_key, std::string_view date_stamp, std::string_view region,
                        std::string_view service);
// The value of the Authorization header.
std::string authorization(std::string_view access_key, std::string_view secret_key, std::string_view region,
                          std::string_view service, std::string_view request_time,
                          std::string_view signed_names, std::string_view canonical_request);
// 32 raw bytes (RFC 2104).
std::string hmac_sha256(std::string_view key, std::string_view message);

}  // namespace kiv::workspace::sigv4
