/*
 * Decides how each HTTP request is answered, in two steps that the server runs as one handler. The
 * screen sees the head alone and either refuses the request or yields the id of its client; the
 * answer step then parses the whole body as JSON-RPC and wraps the protocol's reply in a status
 * and headers. The checks return an optional answer in which an empty value means "go on", so the
 * first refusal ends the chain. Both steps share one const registry of clients, origins, hosts and
 * the call limiter. HttpEndpoint joins this handler to the server and forwards its calls.
 */
#include "kiv-mcp/http/http_endpoint.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/json/value.hpp"
#include "kiv-mcp/protocol/handler.hpp"

namespace kiv::mcp::http {
namespace {

using core::Json;
using hub::Principal;
using hub::RegisteredClient;
using hub::Registry;

// Used while the registry lists no hosts; a configured list replaces these names rather than
// adding to them. The IPv6 entry has no brackets because host_name strips them before the
// comparison.
constexpr std::string_view kDefaultHosts[] = {"localhost", "127.0.0.1", "::1"};

// A message the endpoint may read, beside its body, fits what the bodies take in all: one that did not
// would be refused as busy however long its client waited.
static_assert(protocol::kMaxMessageHeldBytes + kMaxRequestBodyBytes <= HttpLimits{}.max_body_bytes_in_flight);

// Accepts space through tilde plus tab, so line breaks, NUL, DEL and bytes from 0x80 up fail.
// Empty text passes, which lets an empty Origin go on to be compared with an empty allowed entry.
bool visible_or_tab(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// Folds A to Z alone, whatever the locale. The length test comes first, so the index stays in
// range for both texts.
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
  // Inside brackets the colons belong to an IPv6 address. For "[::1]:80" the closing bracket is at
  // 4, so the name is the three characters from 1, "::1", and the rest is ":80".
  if (!value.empty() && value.front() == '[') {
    const size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = value.substr(1, close - 1);
    rest = value.substr(close + 1);
  } else {
    const size_t colon = value.find(':');
    // A second colon without brackets, as in "::1", leaves no way to tell the address from a port,
    // so the value counts as malformed.
    if (colon != std::string_view::npos && value.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    name = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (name.empty()) return std::nullopt;
  if (!rest.empty()) {
    // The rest is not empty here, so dropping its first character is valid. "localhost:" leaves an
    // empty port and is refused, as is "[::1]x", whose rest does not begin with a colon.
    const std::string_view port = rest.substr(1);
    if (rest.front() != ':' || port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port)
      if (c < '0' || c > '9') return std::nullopt;
  }
  return name;
}

// A missing, badly encoded or malformed Host gives 400; a well-formed one that matches no entry
// gives 403.
std::optional<HttpAnswer> check_host(const Registry& registry, std::optional<std::string_view> host) {
  if (!host) return text_answer(400, "Bad Request: missing Host header");
  for (unsigned char c : *host)
    if (c < 0x21 || c > 0x7E) return text_answer(400, "Bad Request: Invalid Host header encoding");
  const auto name = host_name(*host);
  if (!name) return text_answer(400, "Bad Request: Invalid Host header");
  auto allowed = [&](std::string_view entry) {
    // An entry may match the whole value or the name alone: "localhost" admits every well-formed
    // port, while "localhost:8080" admits that port and no other.
    if (ascii_iequal(entry, *host) || ascii_iequal(entry, *name)) return true;
    // Lets an entry be written with brackets: "[::1]" has five characters, two more than the name
    // "::1". The size test runs first, so front and back are never called on an empty entry.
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

// The slash in the prefix keeps a path such as "/mcpx" out while "/mcp/" and anything below it
// pass.
bool is_mcp_path(std::string_view path) {
  return path == "/mcp" || path.starts_with("/mcp/");
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A media type or range without its parameters, and whether its `q` is zero.
struct MediaRange {
  // A view into the header value it was cut from, so it must not outlive that text.
  std::string_view type;
  bool refused = false;
};

MediaRange media_range(std::string_view item) {
  const size_t semicolon = item.find(';');
  MediaRange range{trim_blanks(item.substr(0, semicolon)), false};
  // Each round takes the parameter between one semicolon and the next. Without a semicolon the
  // loop does not run and the whole item is the type.
  for (size_t at = semicolon; at != std::string_view::npos;) {
    const size_t next = item.find(';', at + 1);
    // On the last parameter next is npos, which makes the count far too large; substr cuts it off
    // at the end of the item.
    const std::string_view parameter = trim_blanks(item.substr(at + 1, next - at - 1));
    if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=') {
      const std::string_view q = parameter.substr(2);
      // True for "0" and "0.000", false for "0.5" because of the 5. An empty q does not refuse the
      // range.
      range.refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
    }
    at = next;
  }
  return range;
}

// Whether an Accept value admits the media type (its own name, its type's
// range or any), by a range not given `q=0`.
bool accepts(std::string_view accept, std::string_view type) {
  const std::string_view family = type.substr(0, type.find('/'));
  // The bound includes the size itself, so an empty value or one ending in a comma gives a final
  // empty range, which matches nothing. The last item sets at to size + 1, which ends the loop.
  for (size_t at = 0; at <= accept.size();) {
    const size_t comma = std::min(accept.find(',', at), accept.size());
    const MediaRange range = media_range(accept.substr(at, comma - at));
    at = comma + 1;
    if (range.refused) continue;
    const std::string_view t = range.type;
    if (ascii_iequal(t, type) || t == "*/*") return true;
    if (t.size() == family.size() + 2 && t.ends_with("/*") &&
        ascii_iequal(t.substr(0, family.size()), family))
      return true;
  }
  return false;
}

bool is_known_protocol_version(std::string_view version) {
  for (std::string_view v : protocol::kProtocolVersions)
    if (v == version) return true;
  return false;
}

// The server's handlers of one request: the screen before the body, the JSON-RPC answer after it.
HttpHandler endpoint_handler(std::shared_ptr<const Registry> registry,
                             std::shared_ptr<const hub::ToolOperations> operations) {
  HttpHandler handler;
  // Success carries the client id, failure the answer to send. The lambda holds its own reference
  // to the registry, which keeps it alive as long as the handler.
  handler.screen = [registry](const HttpHead& head) -> std::expected<std::string, HttpAnswer> {
    // Each of these is read once; two values would leave open which one counts.
    for (std::string_view name : {"Authorization", "Content-Type", "MCP-Protocol-Version"})
      if (head.conflicting(name))
        return std::unexpected(text_answer(400, fmt::format("Bad Request: conflicting {} headers", name)));
    const RequestHead request{head.method, head.path(), head.first("Origin"), head.first("Authorization"),
                              head.host()};
    // Runs before the transport rules, so a caller without a valid token gets its 401 or 403
    // whatever its other transport headers hold.
    if (auto refused = screen_request(*registry, request)) return std::unexpected(std::move(*refused));
    if (auto refused = check_transport(TransportHead{head.first("MCP-Protocol-Version"),
                                                     head.first("Content-Type"), head.first("Accept")}))
      return std::unexpected(std::move(*refused));
    // The client whose share of the body budget the request takes.
    auto principal = authenticate_bearer(registry->clients, head.first("Authorization"));
    if (!principal) return std::unexpected(HttpAnswer{401, {}, {{"WWW-Authenticate", "Bearer"}}});
    return principal->id;
  };
  handler.answer = [registry, operations](const HttpHead& head, std::string body, RequestRoom& room) {
    // The screen authenticated this request already; the Principal is derived again from the same header.
    auto principal = authenticate_bearer(registry->clients, head.first("Authorization"));
    if (!principal) return HttpAnswer{401, {}, {{"WWW-Authenticate", "Bearer"}}};
    // The version decides whether an array body is handled as a batch. The screen has already
    // refused an unknown one.
    const std::string_view version = head.first("MCP-Protocol-Version").value_or(kAssumedProtocolVersion);
    return answer_body(registry, *principal, body, room, operations, version);
  };
  return handler;
}

}  // namespace

// The scheme name matches in any case, and everything after the first space is digested as it
// stands, without trimming.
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
    // Keeps the first match and goes on without a break, so the loop does the same comparisons
    // wherever the match lies.
    if (equal && !match) match = &client;
  }
  // Wipes the digest before either return below, through a call the compiler may not optimise away
  // as it could a plain memset.
  OPENSSL_cleanse(presented.data(), presented.size());
  if (!match) return std::nullopt;
  return Principal{match->id, match->read, match->write, match->workstreams};
}

std::optional<HttpAnswer> screen_request(const Registry& registry, const RequestHead& head) {
  if (head.origin) {
    bool allowed = false;
    if (visible_or_tab(*head.origin)) {
      // Origins are compared byte for byte, case included. A value with bytes outside the visible
      // range skips this loop and stays refused, even if an entry held the same bytes.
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

// Absence is not treated alike: a missing protocol version passes, while a missing Content-Type
// gives 415 and a missing Accept 406.
std::optional<HttpAnswer> check_transport(const TransportHead& head) {
  if (head.protocol_version && !is_known_protocol_version(*head.protocol_version))
    return text_answer(400, "Bad Request: Unsupported protocol version");
  // Parameters are cut off and case is ignored, so "Application/JSON; charset=utf-8" passes.
  if (!head.content_type || !ascii_iequal(media_range(*head.content_type).type, "application/json"))
    return text_answer(415, "Unsupported Media Type: Content-Type must be application/json");
  if (!head.accept ||
      (!accepts(*head.accept, "application/json") && !accepts(*head.accept, "text/event-stream")))
    return text_answer(406, "Not Acceptable: Accept must admit application/json or text/event-stream");
  return std::nullopt;
}

HttpAnswer answer_body(const std::shared_ptr<const Registry>& registry, const Principal& principal,
                       std::string_view body, RequestRoom& room,
                       std::shared_ptr<const hub::ToolOperations> operations,
                       std::string_view protocol_version) {
  // What the body is read into counts against the body budgets, taken before it is built.
  auto parsed = protocol::read_message(body, [&](size_t bytes) { return room.take_body(bytes); });
  if (!parsed) {
    // Lack of room is temporary and asks for a retry. Other read refusals concern the message
    // itself and get a JSON-RPC error with 400.
    if (parsed.error().kind == protocol::ReadRefusal::Kind::NoRoom)
      return HttpAnswer{503,
                        "Service Unavailable: too many request bodies in flight",
                        {{"Content-Type", "text/plain; charset=utf-8"}, {"Retry-After", "1"}}};
    return HttpAnswer{
        400, protocol::read_refusal_answer(parsed.error()), {{"Content-Type", "application/json"}}};
  }
  // A server value per request, sharing the registry and its limit of concurrent tool calls.
  std::atomic<size_t> busy{0};
  // The server keeps a pointer to busy, so busy is declared first and is destroyed after it.
  protocol::McpServer server{registry->call_limiter, nullptr, registry, std::move(operations), &busy};
  std::optional<std::string> answer;
  int status = 200;
  if (parsed->is_array() && protocol::has_batches(protocol_version)) {
    // The status is settled before the message is moved into the handler, since the value must not
    // be inspected after that. An empty batch still gets a JSON-RPC answer, but with 400.
    if (parsed->empty()) status = 400;
    answer = protocol::handle_batch(server, std::move(*parsed), &principal, nullptr, room);
  } else {
    // An array under a version without batches also lands here and is answered as one invalid
    // request.
    if (protocol::classify(*parsed) == protocol::MessageKind::Invalid) status = 400;
    // Stateless: no MCP session, so a request's protocol version comes from its own `_meta` alone.
    answer = protocol::bounded_message(server, std::move(*parsed), &principal, nullptr, room);
  }
  // Nothing to send back, as for a batch made up of notifications, gives 202 with an empty body.
  if (!answer) return status_only(202);
  HttpAnswer http{status, std::move(*answer), {{"Content-Type", "application/json"}}};
  // A call refused as busy costs its client the time the server's own busy answers ask it to wait, so
  // that a client looping on them does not take the server's time from the others.
  if (busy > 0) http.hold = kBusyHold;
  return http;
}

HttpEndpoint::HttpEndpoint(std::shared_ptr<const Registry> registry,
                           std::shared_ptr<const hub::ToolOperations> operations, HttpLimits limits)
    : server_(limits, endpoint_handler(std::move(registry), std::move(operations))) {}

HttpEndpoint::~HttpEndpoint() = default;

// With port 0 the system picks a free port, and the result is how the caller learns it.
core::Result<int> HttpEndpoint::bind(const std::string& address, int port) {
  return server_.bind(address, port);
}

// Blocks the calling thread, so stop must come from another thread or before this call.
core::Status HttpEndpoint::serve() {
  return server_.serve();
}

void HttpEndpoint::stop() {
  server_.stop();
}

}  // namespace kiv::mcp::http
