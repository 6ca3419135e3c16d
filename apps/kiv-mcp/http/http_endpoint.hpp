// The shared HTTP endpoint: stateless MCP Streamable HTTP with JSON answers
// at /mcp, behind the Origin check and bearer authentication, with the Host
// allow-list and the 2 MiB body limit. It stands above the protocol handler
// it hands each body to.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "kiv-mcp/hub/principal.hpp"
#include "kiv-mcp/hub/registry.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"

namespace httplib {
class Server;
}

namespace kiv::mcp::http {

inline constexpr size_t kMaxRequestBodyBytes = 2097152;

// The client whose token digest equals the digest of the presented bearer
// token. Every client is compared, in constant time, so the time taken does
// not tell which client (if any) matched.
std::optional<hub::Principal> authenticate_bearer(const std::vector<hub::RegisteredClient>& clients,
                                                  std::optional<std::string_view> authorization);

// What the endpoint sees of a request before its body is read.
struct RequestHead {
  std::string_view method;
  std::string_view path;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> host;
};

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The answer that refuses a request before its body is read (Origin, bearer,
// path, Host, method, in that order), or none when it may go on.
std::optional<HttpAnswer> screen_request(const hub::Registry& registry, const RequestHead& head);

// The answer to a JSON-RPC body that passed the screen; its tool calls are
// handed to `operations` (without any, each refuses as not built).
HttpAnswer answer_body(const std::shared_ptr<const hub::Registry>& registry, const hub::Principal& principal,
                       std::string_view body, std::shared_ptr<const hub::ToolOperations> operations = {});

// The listener and its server; one per process.
class HttpEndpoint {
 public:
  explicit HttpEndpoint(std::shared_ptr<const hub::Registry> registry,
                        std::shared_ptr<const hub::ToolOperations> operations = {});
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // Binds once to the address; returns the port actually bound.
  core::Result<int> bind(const std::string& address, int port);
  // Serves until stop(); an accept failure is an Io error.
  core::Status serve();
  // Stops accepting and lets the open requests finish. Safe from another
  // thread, also before serve() has begun, which then returns at once.
  void stop();

 private:
  std::shared_ptr<const hub::Registry> registry_;
  std::shared_ptr<const hub::ToolOperations> operations_;
  std::unique_ptr<httplib::Server> server_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> serve_began_{false};
  std::atomic<bool> serve_ended_{false};
};

}  // namespace kiv::mcp::http
