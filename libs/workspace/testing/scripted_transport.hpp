// An HTTP transport for the S3 store's tests: records every request and
// answers each with a reply the test computes, so fault replies need no server.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "workspace/s3/http_transport.hpp"

namespace kiv::workspace::testing {

struct RecordedRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the header named exactly so, or empty.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return {};
  }
  bool has_header(std::string_view name) const {
    for (const auto& h : headers)
      if (h.first == name) return true;
    return false;
  }
};

class ScriptedTransport final : public s3::HttpTransport {
 public:
  using Answer = std::function<core::Result<s3::HttpReply>(const RecordedRequest&)>;

  ScriptedTransport(std::vector<RecordedRequest>& log, Answer answer)
      : log_(log), answer_(std::move(answer)) {}

  core::Result<s3::HttpReply> send(const s3::HttpRequest& request) override {
    RecordedRequest recorded{request.method, request.url, request.headers, std::string(request.body)};
    std::lock_guard lock(mutex_);
    log_.push_back(recorded);
    return answer_(recorded);
  }

 private:
  std::vector<RecordedRequest>& log_;
  Answer answer_;
  std::mutex mutex_;
};

}  // namespace kiv::workspace::testing
