#include "kiv-mcp/http/http_endpoint.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "kiv-mcp/http/http_connection.hpp"
#include "kiv-mcp/protocol/handler.hpp"

namespace kiv::mcp::http {
namespace {

using core::Json;
using hub::Principal;
using hub::RegisteredClient;
using hub::Registry;

constexpr std::string_view kDefaultHosts[] = {"localhost", "127.0.0.1", "::1"};
// A connection holds its thread while open. Above the 64 concurrent tool calls,
// so that with every call permit taken the next requests are still answered (busy).
constexpr size_t kHttpThreads = 128;
constexpr size_t kKeepAliveRequests = 1000;

bool visible_or_tab(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

HttpAnswer status_only(int status) {
  return HttpAnswer{status, {}, {}};
}
HttpAnswer text_answer(int status, std::string_view text) {
  return HttpAnswer{status, std::string(text), {{"Content-Type", "text/plain; charset=utf-8"}}};
}

// The host name of a Host value without its port ("[::1]:80" -> "::1"); none when malformed.
std::optional<std::string_view> host_name(std::string_view value) {
  std::string_view name;
  std::string_view rest;
  if (!value.empty() && value.front() == '[') {
    const size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = value.substr(1, close - 1);
    rest = value.substr(close + 1);
  } else {
    const size_t colon = value.find(':');
    if (colon != std::string_view::npos && value.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    name = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (name.empty()) return std::nullopt;
  if (!rest.empty()) {
    const std::string_view port = rest.substr(1);
    if (rest.front() != ':' || port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port)
      if (c < '0' || c > '9') return std::nullopt;
  }
  return name;
}

std::optional<HttpAnswer> check_host(const Registry& registry, std::optional<std::string_view> host) {
  if (!host) return text_answer(400, "Bad Request: missing Host header");
  for (unsigned char c : *host)
    if (c < 0x21 || c > 0x7E) return text_answer(400, "Bad Request: Invalid Host header encoding");
  const auto name = host_name(*host);
  if (!name) return text_answer(400, "Bad Request: Invalid Host header");
  auto allowed = [&](std::string_view entry) {
    if (ascii_iequal(entry, *host) || ascii_iequal(entry, *name)) return true;
    return entry.size() == name->size() + 2 && entry.front() == '[' && entry.back() == ']' &&
           ascii_iequal(entry.substr(1, name->size()), *name);
  };
  if (registry.allowed_hosts.empty()) {
    for (std::string_view entry : kDefaultHosts)
      if (allowed(entry)) return std::nullopt;
  } else {
    for (const std::string& entry : registry.allowed_hosts)
      if (allowed(entry)) return std::nullopt;
  }
  return text_answer(403, "Forbidden: Host header is not allowed");
}

bool is_mcp_path(std::string_view path) {
  return path == "/mcp" || path.starts_with("/mcp/");
}

Json parse_error_body() {
  return protocol::error_response(Json(), protocol::kParseError, "Parse error");
}

// SO_REUSEADDR only: the library's default SO_REUSEPORT would let a second
// server bind the same port silently and share its connections.
void listener_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void reply(httplib::Response& res, const HttpAnswer& answer) {
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) {
    if (name == "Content-Type") continue;
    res.set_header(name, value);
  }
  std::string content_type = "text/plain; charset=utf-8";
  for (const auto& [name, value] : answer.headers)
    if (name == "Content-Type") content_type = value;
  if (!answer.body.empty()) res.set_content(answer.body, content_type);
}

// The first of several headers of one name (a multimap keeps equal keys in arrival order).
std::optional<std::string_view> first_header(const httplib::Request& req, const char* name) {
  const auto [first, last] = req.headers.equal_range(name);
  if (first == last) return std::nullopt;
  return std::string_view(first->second);
}

// The body limit's answer. The rest of the body is never read, so the connection ends with it.
void refuse_payload(httplib::Response& res) {
  res.status = 413;
  res.set_content(fmt::format("Payload Too Large: request body exceeds {} bytes", kMaxRequestBodyBytes),
                  "text/plain; charset=utf-8");
  close_connection_after(res);
}

bool declares_too_large_body(const httplib::Request& req) {
  const auto length = first_header(req, "Content-Length");
  if (!length) return false;
  uint64_t bytes = 0;
  const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), bytes);
  // A length too large to hold is past the limit too; a malformed one is left to the library.
  if (error == std::errc::result_out_of_range) return true;
  return error == std::errc() && end == length->data() + length->size() && bytes > kMaxRequestBodyBytes;
}

}  // namespace

std::optional<Principal> authenticate_bearer(const std::vector<RegisteredClient>& clients,
                                             std::optional<std::string_view> authorization) {
  if (!authorization || !visible_or_tab(*authorization)) return std::nullopt;
  const size_t space = authorization->find(' ');
  if (space == std::string_view::npos || !ascii_iequal(authorization->substr(0, space), "bearer"))
    return std::nullopt;
  hub::TokenDigest presented = hub::token_digest(authorization->substr(space + 1));
  const RegisteredClient* match = nullptr;
  for (const RegisteredClient& client : clients) {
    const bool equal = CRYPTO_memcmp(client.token_digest.data(), presented.data(), presented.size()) == 0;
    if (equal && !match) match = &client;
  }
  OPENSSL_cleanse(presented.data(), presented.size());
  if (!match) return std::nullopt;
  return Principal{match->id, match->read, match->write, match->workstreams};
}

std::optional<HttpAnswer> screen_request(const Registry& registry, const RequestHead& head) {
  if (head.origin) {
    bool allowed = false;
    if (visible_or_tab(*head.origin)) {
      for (const std::string& entry : registry.allowed_origins) allowed = allowed || entry == *head.origin;
    }
    if (!allowed) return status_only(403);
  }
  if (!authenticate_bearer(registry.clients, head.authorization))
    return HttpAnswer{401, {}, {{"WWW-Authenticate", "Bearer"}}};
  if (!is_mcp_path(head.path)) return status_only(404);
  if (auto refused = check_host(registry, head.host)) return refused;
  if (head.method != "POST") return HttpAnswer{405, "Method Not Allowed", {{"Allow", "POST"}}};
  return std::nullopt;
}

HttpAnswer answer_body(const std::shared_ptr<const Registry>& registry, const Principal& principal,
                       std::string_view body, std::shared_ptr<const hub::ToolOperations> operations) {
  auto parsed = core::json::parse(body);
  if (!parsed)
    return HttpAnswer{400, core::json::compact(parse_error_body()), {{"Content-Type", "application/json"}}};
  // A server value per request, sharing the registry and its limit of concurrent tool calls.
  protocol::McpServer server{registry->call_limiter, nullptr, registry, std::move(operations)};
  const protocol::MessageKind kind = protocol::classify(*parsed);
  // Stateless: no MCP session, so a request's protocol version comes from its own `_meta` alone.
  std::optional<std::string> answer =
      protocol::handle_message(server, std::move(*parsed), &principal, nullptr);
  if (!answer) return status_only(202);
  const int status = kind == protocol::MessageKind::Invalid ? 400 : 200;
  return HttpAnswer{status, std::move(*answer), {{"Content-Type", "application/json"}}};
}

HttpEndpoint::HttpEndpoint(std::shared_ptr<const Registry> registry,
                           std::shared_ptr<const hub::ToolOperations> operations)
    : registry_(std::move(registry)),
      operations_(std::move(operations)),
      server_(std::make_unique<ConnectionServer>()) {
  httplib::Server& svr = *server_;
  svr.new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
  svr.set_socket_options(listener_options);
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_max_count(kKeepAliveRequests);
  // The handler counts every body itself; this also stops a declared length the check below let through.
  svr.set_payload_max_length(kMaxRequestBodyBytes);
  const Registry* reg = registry_.get();
  // Runs before the body is read, so refused requests never send it to us. A
  // refused request's body is never read, so its connection ends with the answer.
  svr.set_pre_routing_handler([reg](const httplib::Request& req, httplib::Response& res) {
    const RequestHead head{req.method, req.path, first_header(req, "Origin"),
                           first_header(req, "Authorization"), first_header(req, "Host")};
    if (auto refused = screen_request(*reg, head)) {
      reply(res, *refused);
      close_connection_after(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (declares_too_large_body(req)) {
      refuse_payload(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The body is taken piece by piece as it arrives, whatever its framing
  // (a length, chunks, or up to the end of the connection), and refused at the
  // first byte past the limit.
  svr.Post(R"(/mcp(/.*)?)",
           [registry = registry_, operations = operations_](
               const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read_body) {
             // The screen authenticated this request already; the Principal is derived again from the same
             // header.
             auto principal = authenticate_bearer(registry->clients, first_header(req, "Authorization"));
             if (!principal) {
               reply(res, HttpAnswer{401, {}, {{"WWW-Authenticate", "Bearer"}}});
               close_connection_after(res);
               return;
             }
             std::string body;
             bool too_large = false;
             const bool complete = read_body([&](const char* data, size_t size) {
               too_large = size > kMaxRequestBodyBytes - body.size();
               if (!too_large) body.append(data, size);
               return !too_large;
             });
             if (too_large || res.status == 413) return refuse_payload(res);
             if (!complete) {
               // A broken framing leaves the connection at an unknown place in the stream.
               reply(res, status_only(res.status >= 400 ? res.status : 400));
               close_connection_after(res);
               return;
             }
             reply(res, answer_body(registry, *principal, body, operations));
           });
}

HttpEndpoint::~HttpEndpoint() = default;

core::Result<int> HttpEndpoint::bind(const std::string& address, int port) {
  errno = 0;
  int bound = port;
  bool ok;
  if (port == 0) {
    bound = server_->bind_to_any_port(address);
    ok = bound > 0;
  } else {
    ok = server_->bind_to_port(address, port);
  }
  if (!ok) {
    const int err = errno;
    return core::fail(core::Error::io(err != 0 ? fmt::format("{} (os error {})", std::strerror(err), err)
                                               : std::string("cannot bind the listening address")));
  }
  return bound;
}

core::Status HttpEndpoint::serve() {
  serve_began_ = true;
  bool ok = true;
  if (!stop_requested_) ok = server_->listen_after_bind();
  serve_ended_ = true;
  if (!ok) return core::fail(core::Error::io("the HTTP server stopped accepting connections"));
  return {};
}

void HttpEndpoint::stop() {
  stop_requested_ = true;
  // The server ignores a stop before it runs: once serve() has begun, wait
  // until the server runs (or serve() has returned) so the stop is not lost.
  while (serve_began_ && !serve_ended_ && !server_->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
}

}  // namespace kiv::mcp::http
