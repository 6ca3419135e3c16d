// The HTTP/1.1 server under the shared endpoint. One event thread owns every
// connection: it accepts, reads each request head and body against deadlines
// and writes the answers, so a connection that sends slowly or not at all
// holds no thread. Only a request read in full is handed to a handler thread,
// and those threads are apart from the ones that run tool calls.
//
// Every connection has a deadline for its request head, counted from the
// head's first byte, and one for its body, counted from the end of the head;
// neither is reset by the bytes that arrive. A connection waiting for its
// next request is closed after the idle time. Past the cap on open
// connections, overall or from one peer address, a new connection is
// answered 503 at once and closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace kiv::mcp::http {

inline constexpr size_t kMaxRequestBodyBytes = 2097152;

struct HttpLimits {
  size_t max_connections = 4096;
  size_t max_connections_per_peer = 1024;
  std::chrono::milliseconds idle_timeout{10000};
  std::chrono::milliseconds head_timeout{5000};
  std::chrono::milliseconds body_timeout{10000};
  std::chrono::milliseconds write_timeout{30000};
  size_t max_head_bytes = 8192;
  size_t max_body_bytes = kMaxRequestBodyBytes;
  // Above the 64 concurrent tool calls, so that with every call permit taken
  // the next requests are still answered (busy) at once.
  size_t handler_threads = 128;
};

// One answer. A refusal before the body is read ends its connection.
struct HttpAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A request head as the client sent it: field values are kept byte for byte
// (blanks around them removed), in arrival order.
struct HttpHead {
  std::string method;
  std::string target;
  unsigned version = 11;  // 10 or 11
  std::vector<std::pair<std::string, std::string>> fields;

  std::string_view path() const;  // the target up to its query
  // The first field of this name (in any letter case), if any.
  std::optional<std::string_view> first(std::string_view name) const;
  size_t count(std::string_view name) const;
};

struct HttpHandler {
  // On the event thread once a head is in, before its body is read: a
  // refusal, or none to read the body. It must not wait.
  std::function<std::optional<HttpAnswer>(const HttpHead&)> screen;
  // On a handler thread with the whole body.
  std::function<HttpAnswer(const HttpHead&, std::string body)> answer;
};

class HttpServer {
 public:
  HttpServer(HttpLimits limits, HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds once to the address (an IP address, no name is resolved); returns
  // the port actually bound.
  core::Result<int> bind(const std::string& address, int port);
  // Serves on the calling thread until stop() and the last open request is
  // answered.
  core::Status serve();
  // Stops accepting, closes idle connections and lets open requests finish.
  // Safe from another thread, also before serve(), which then returns at once.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::mcp::http
