// The shared HTTP endpoint: stateless MCP Streamable HTTP with JSON answers
// at /mcp, behind the Origin check and bearer authentication, with the Host
// allow-list, the transport's header rules and the 2 MiB body limit, served by
// the event-driven server of http_server.hpp. It stands above the protocol
// handler it hands each body to.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "kiv-mcp/http/http_server.hpp"
#include "kiv-mcp/hub/principal.hpp"
#include "kiv-mcp/hub/registry.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"

namespace kiv::mcp::http {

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

// The answer that refuses a request before its body is read (Origin, bearer,
// path, Host, method, in that order), or none when it may go on.
std::optional<HttpAnswer> screen_request(const hub::Registry& registry, const RequestHead& head);

// What the Streamable HTTP transport asks of a POST's headers.
struct TransportHead {
  std::optional<std::string_view> protocol_version;  // `MCP-Protocol-Version`
  std::optional<std::string_view> content_type;
  std::optional<std::string_view> accept;
};

// How long the answer of a request with a tool call refused as busy is held
// back: the `Retry-After` of the server's own busy answers.
inline constexpr std::chrono::milliseconds kBusyHold{1000};

// The version a request without `MCP-Protocol-Version` is taken to speak.
inline constexpr std::string_view kAssumedProtocolVersion = "2025-03-26";

// The refusal of a POST that passed the screen: an unknown protocol version
// (400), a body that is not JSON (415), an answer the client accepts in
// neither JSON nor an event stream (406); none when it may go on.
std::optional<HttpAnswer> check_transport(const TransportHead& head);

// The answer to a JSON-RPC body that passed the screen; its tool calls are
// handed to `operations` (without any, each refuses as not built). A batch is
// answered under a protocol version that has them, refused under a later one.
// What the body is read into is taken from `room` first (503 when it cannot
// have it), and the answer, a batch's whole answer too, is built within it.
HttpAnswer answer_body(const std::shared_ptr<const hub::Registry>& registry, const hub::Principal& principal,
                       std::string_view body, RequestRoom& room,
                       std::shared_ptr<const hub::ToolOperations> operations = {},
                       std::string_view protocol_version = kAssumedProtocolVersion);

// The listener and its server; one per process.
class HttpEndpoint {
 public:
  explicit HttpEndpoint(std::shared_ptr<const hub::Registry> registry,
                        std::shared_ptr<const hub::ToolOperations> operations = {}, HttpLimits limits = {});
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // Binds once to the address; returns the port actually bound.
  core::Result<int> bind(const std::string& address, int port);
  // Serves until stop() and the last open request is answered.
  core::Status serve();
  // Stops accepting and lets the open requests finish. Safe from another
  // thread, also before serve() has begun, which then returns at once.
  void stop();

 private:
  HttpServer server_;
};

}  // namespace kiv::mcp::http
