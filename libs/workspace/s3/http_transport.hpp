// The one HTTP exchange the S3 store needs: a request with a whole body out,
// a reply with a body of at most 64 MiB back. Behind this interface so that
// tests can answer requests themselves; the real one is libcurl's
// (curl_transport.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace kiv::workspace::s3 {

struct HttpRequest {
  std::string method;
  std::string url;
  // Sent as given, in order; the transport adds Host from the URL itself.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;
};

struct HttpReply {
  uint16_t status = 0;
  // Names as received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Error statuses are replies, not failures. A failure is SourceUnavailable:
// "workspace request: {e}" when the request cannot be built, "workspace
// store: {e}" when it cannot be sent or no reply comes, "workspace store
// response is not readable: {e}" for a body over the limit or cut short.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Safe to call from several threads at once.
  virtual core::Result<HttpReply> send(const HttpRequest& request) = 0;
};

// The largest reply body read.
inline constexpr uint64_t kMaxReplyBytes = 67108864;

}  // namespace kiv::workspace::s3
