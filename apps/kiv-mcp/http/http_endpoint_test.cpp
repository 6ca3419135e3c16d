#include "kiv-mcp/http/http_endpoint.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"

namespace kiv::mcp::http {
namespace {

using hub::RegisteredClient;
using hub::Registry;
using hub::token_digest;

const std::string kToken(40, 't');
const std::string kOtherToken(40, 'o');
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kPong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
const std::string kTooLarge = "Payload Too Large: request body exceeds 2097152 bytes";

struct Response {
  int status = 0;
  std::string head;
  std::string body;
  bool ended = false;  // the server ended the connection after this answer (when asked)
};

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends up to `size` bytes; false at the end of the connection.
bool receive(int fd, std::string& into, size_t size) {
  char buf[65536];
  if (!readable(fd, 10000)) return false;
  const ssize_t n = ::recv(fd, buf, std::min(size, sizeof buf), 0);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

// One answer, read to its last byte and no further: its head, and a body of
// the length the head declares.
Response read_response(int fd) {
  Response r;
  while (!r.head.ends_with("\r\n\r\n"))
    if (!receive(fd, r.head, 1)) return {};
  r.status = std::atoi(r.head.c_str() + r.head.find(' ') + 1);
  size_t length = 0;
  if (auto at = r.head.find("Content-Length: "); at != std::string::npos)
    length = std::strtoul(r.head.c_str() + at + 16, nullptr, 10);
  while (r.body.size() < length)
    if (!receive(fd, r.body, length - r.body.size())) break;
  return r;
}

// Whether the server ends the connection after the answers read; it is given
// a moment to, well within the time an idle connection is kept open.
bool ended(int fd) {
  char byte;
  return readable(fd, 2000) && ::recv(fd, &byte, 1, MSG_PEEK) <= 0;
}

enum class Framing { Length, Chunked };

class HttpEndpointTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> allowed_origins = {}, HttpLimits limits = {}) {
    auto registry = std::make_shared<Registry>();
    registry->clients.push_back(RegisteredClient{"agent", {}, {}, {}, token_digest(kToken)});
    registry->clients.push_back(RegisteredClient{"other", {}, {}, {}, token_digest(kOtherToken)});
    registry->allowed_origins = std::move(allowed_origins);
    registry->call_limiter = std::make_shared<hub::CallLimiter>(hub::kMaxConcurrentToolCalls);
    endpoint_ = std::make_unique<HttpEndpoint>(registry, nullptr, limits);
    auto port = endpoint_->bind("127.0.0.1", 0);
    ASSERT_TRUE(port);
    port_ = *port;
    serving_ = std::thread([this] { EXPECT_TRUE(endpoint_->serve()); });
  }

  void TearDown() override {
    if (!endpoint_) return;
    endpoint_->stop();
    serving_.join();
  }

  // A connection from the loopback address 127.0.0.`from`.
  platform::UniqueFd connect(int from = 1) const {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(from));
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  static std::string head(std::string_view extra_headers) {
    return fmt::format(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n{}\r\n",
        kToken, extra_headers);
  }

  // Posts a body of `size` bytes (a ping padded with blanks, or only blanks
  // when it cannot fit) in the given framing. Sending stops early once the
  // server answers.
  Response post(Framing framing, size_t size, bool see_end = false) {
    std::string prefix;
    std::string suffix;
    if (size >= kPing.size()) {
      prefix = kPing.substr(0, 1);
      suffix = kPing.substr(1);
    }
    const size_t blanks = size - prefix.size() - suffix.size();
    platform::UniqueFd fd = connect();
    const int s = fd.get();
    std::string extra;
    if (framing == Framing::Length) extra = fmt::format("Content-Length: {}\r\n", size);
    if (framing == Framing::Chunked) extra = "Transfer-Encoding: chunked\r\n";
    bool sending = send_all(s, head(extra)) && send_all(s, frame(framing, prefix));
    const std::string piece(65536, ' ');
    for (size_t left = blanks; sending && left > 0 && !readable(s, 0);) {
      const size_t n = std::min(left, piece.size());
      sending = send_all(s, frame(framing, std::string_view(piece).substr(0, n)));
      left -= n;
    }
    if (sending && !readable(s, 0)) {
      sending = send_all(s, frame(framing, suffix));
      if (framing == Framing::Chunked) send_all(s, "0\r\n\r\n");
    }
    Response r = read_response(s);
    if (see_end) r.ended = ended(s);
    return r;
  }

  static std::string frame(Framing framing, std::string_view bytes) {
    if (framing != Framing::Chunked || bytes.empty()) return std::string(bytes);
    return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes);
  }

  Response raw(std::string_view request, bool see_end = false) {
    platform::UniqueFd fd = connect();
    EXPECT_TRUE(send_all(fd.get(), request));
    Response r = read_response(fd.get());
    if (see_end) r.ended = ended(fd.get());
    return r;
  }

  std::unique_ptr<HttpEndpoint> endpoint_;
  std::thread serving_;
  int port_ = 0;
};

// However the body is framed, it is counted as it arrives and refused at the
// first byte past the limit, and the connection ends with the answer.
TEST_F(HttpEndpointTest, EveryBodyFramingStopsAtTheLimit) {
  start();
  constexpr size_t kLimit = kMaxRequestBodyBytes;
  struct Case {
    Framing framing;
    size_t size;
  };
  const Case cases[] = {
      {Framing::Length, kLimit},        {Framing::Length, kLimit + 1},   {Framing::Chunked, kLimit},
      {Framing::Chunked, kLimit + 1},   {Framing::Chunked, 3 * 1048576}, {Framing::Chunked, 200 * 1048576},
      {Framing::Length, 200 * 1048576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("framing {} size {}", static_cast<int>(c.framing), c.size));
    const Response r = post(c.framing, c.size, c.size > kLimit);
    if (c.size <= kLimit) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, kPong);
    } else {
      EXPECT_EQ(r.status, 413);
      EXPECT_EQ(r.body, kTooLarge);
      EXPECT_TRUE(r.ended);
    }
  }
}

// A refused request's body is never read: it must not be taken for the next request.
TEST_F(HttpEndpointTest, RefusedRequestEndsItsConnection) {
  start();
  const std::string smuggled = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string body_headers = fmt::format("Content-Length: {}\r\n\r\n{}", smuggled.size(), smuggled);
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + body_headers, 401},
      {fmt::format("POST /other HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n", kToken) +
           body_headers,
       404},
      {fmt::format("PUT /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n", kToken) +
           body_headers,
       405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const Response r = raw(c.request, true);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.ended);
  }
  // An accepted request keeps its connection for the next one.
  platform::UniqueFd fd = connect();
  const std::string ping = head(fmt::format("Content-Length: {}\r\n", kPing.size())) + kPing;
  ASSERT_TRUE(send_all(fd.get(), ping + ping));
  EXPECT_EQ(read_response(fd.get()).body, kPong);
  EXPECT_EQ(read_response(fd.get()).body, kPong);
  EXPECT_FALSE(ended(fd.get()));
}

// The Origin rule reads the first Origin field exactly as sent: an empty
// value, which the HTTP parser would drop, needs an empty allowed entry.
TEST_F(HttpEndpointTest, OriginIsJudgedAsSent) {
  struct Case {
    const char* origin_fields;
    std::vector<std::string> allowed;
    int status;
  };
  const Case cases[] = {
      {"Origin:\r\n", {"http://ok"}, 403},
      {"Origin:   \r\n", {"http://ok"}, 403},
      {"Origin:\r\n", {}, 403},
      {"Origin:\r\n", {"http://ok", ""}, 200},
      {"Origin:\r\nOrigin: http://ok\r\n", {"http://ok"}, 403},
      {"Origin: http://ok\r\nOrigin:\r\n", {"http://ok"}, 200},
      {"origin: http://ok\r\n", {"http://ok"}, 200},
      {"Origin: http://o%6b\r\n", {"http://ok"}, 403},
      {"Origin: http://o%6b\r\n", {"http://o%6b"}, 200},
      {"", {}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.origin_fields) + " allowed " + testing::PrintToString(c.allowed));
    start(c.allowed);
    const Response r =
        raw(head(fmt::format("{}Content-Length: {}\r\n", c.origin_fields, kPing.size())) + kPing);
    EXPECT_EQ(r.status, c.status);
    TearDown();
    endpoint_.reset();
  }
}

// The transport's header rules, and request framings that two readers could
// split differently, each with its exact status; a refused request ends its
// connection.
TEST_F(HttpEndpointTest, TransportHeadersAndFramingGetTheirStatus) {
  start();
  const std::string length = fmt::format("Content-Length: {}\r\n", kPing.size());
  auto request = [&](std::string_view fields, std::string_view body = kPing) {
    return fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n{}\r\n{}",
                       kToken, fields, body);
  };
  auto absolute = [&](std::string_view target, std::string_view fields) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n{}\r\n{}", target,
                       kToken, fields, kPing);
  };
  const std::string json = "Content-Type: application/json\r\n";
  const std::string accept = "Accept: application/json, text/event-stream\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"version absent", request(json + accept + length), 200},
      {"known version", request("MCP-Protocol-Version: 2025-06-18\r\n" + json + accept + length), 200},
      {"unknown date", request("MCP-Protocol-Version: 1999-01-01\r\n" + json + accept + length), 400},
      {"garbage version", request("MCP-Protocol-Version: garbage\r\n" + json + accept + length), 400},
      {"text body", request("Content-Type: text/plain\r\n" + accept + length), 415},
      {"no content type", request(accept + length), 415},
      {"json with charset", request("Content-Type: Application/JSON; charset=utf-8\r\n" + accept + length),
       200},
      {"accepts html", request(json + "Accept: text/html\r\n" + length), 406},
      {"no accept", request(json + length), 406},
      {"json refused by q", request(json + "Accept: application/json;q=0, text/html\r\n" + length), 406},
      {"accepts any", request(json + "Accept: */*\r\n" + length), 200},
      {"accepts event streams", request(json + "Accept: text/*\r\n" + length), 200},
      {"two lengths", request(json + accept + "Content-Length: 10\r\nContent-Length: 3000000\r\n"), 400},
      {"one length twice", request(json + accept + length + length), 400},
      {"negative length", request(json + accept + "Content-Length: -1\r\n"), 400},
      {"length and chunks", request(json + accept + length + "Transfer-Encoding: chunked\r\n"), 400},
      {"chunks and length", request(json + accept + "Transfer-Encoding: chunked\r\n" + length), 400},
      {"unknown coding", request(json + accept + "Transfer-Encoding: gzip\r\n"), 400},
      {"unknown coding before chunks", request(json + accept + "Transfer-Encoding: gzip, chunked\r\n"), 501},
      {"unknown coding in its own field",
       request(json + accept + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), 501},
      {"chunks twice", request(json + accept + "Transfer-Encoding: chunked, chunked\r\n"), 400},
      {"two Host fields", request(json + accept + length + "Host: 127.0.0.1\r\n"), 400},
      {"two Host fields, other second", request(json + accept + length + "Host: evil.example\r\n"), 400},
      {"absolute-form target", absolute("http://127.0.0.1:18600/mcp", json + accept + length), 200},
      {"absolute-form target with a query", absolute("HTTP://localhost/mcp?x=1", json + accept + length),
       200},
      {"absolute-form target, other path", absolute("http://127.0.0.1/other", json + accept + length), 404},
      {"absolute-form target, its authority judged",
       absolute("http://evil.example/mcp", json + accept + length), 403},
      {"conflicting versions",
       request("MCP-Protocol-Version: 2025-06-18\r\nMCP-Protocol-Version: 2025-03-26\r\n" + json + accept +
               length),
       400},
      {"one version twice",
       request("MCP-Protocol-Version: 2025-06-18\r\nMCP-Protocol-Version: 2025-06-18\r\n" + json + accept +
               length),
       200},
      {"conflicting content types", request(json + "Content-Type: text/plain\r\n" + accept + length), 400},
      {"conflicting tokens",
       request(json + accept + length + "Authorization: Bearer " + kOtherToken + "\r\n"), 400},
      {"a bad token after a good one", request(json + accept + length + "Authorization: Bearer x\r\n"), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = raw(c.request, c.status != 200);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, kPong);
    } else {
      EXPECT_TRUE(r.ended);
    }
  }
  // A request with neither a length nor chunks has an empty body, answered at
  // once; what follows on the connection is the next request.
  platform::UniqueFd fd = connect();
  ASSERT_TRUE(send_all(fd.get(), request(json + accept, "")));
  const auto began = std::chrono::steady_clock::now();
  const Response empty = read_response(fd.get());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  ASSERT_TRUE(send_all(fd.get(), request(json + accept + length)));
  EXPECT_EQ(read_response(fd.get()).body, kPong);
}

// A head over the limit gets one answer, 431, and its connection ends
// without the rest being read as another request.
TEST_F(HttpEndpointTest, OversizedHeadIsAnsweredOnceAndClosed) {
  start();
  platform::UniqueFd fd = connect();
  const std::string request =
      head(fmt::format("X-Long: {}\r\nContent-Length: {}\r\n", std::string(9000, 'a'), kPing.size())) + kPing;
  ASSERT_TRUE(send_all(fd.get(), request));
  EXPECT_EQ(read_response(fd.get()).status, 431);
  std::string rest;
  while (receive(fd.get(), rest, 65536)) {
  }
  EXPECT_EQ(rest, "");
}

// The head's deadline runs from its first byte and the body's from the end of
// the head, whatever trickles in meanwhile; an idle connection ends after the
// idle time. None of them keeps a fresh client from its answer.
TEST_F(HttpEndpointTest, SlowAndIdleConnectionsEndAtTheirDeadlines) {
  HttpLimits limits;
  limits.head_timeout = std::chrono::milliseconds(400);
  limits.body_timeout = std::chrono::milliseconds(400);
  limits.idle_timeout = std::chrono::milliseconds(400);
  limits.silent_timeout = std::chrono::milliseconds(400);
  start({}, limits);
  const std::string full = head(fmt::format("Content-Length: {}\r\n", kPing.size())) + kPing;
  const std::string slow_body = head("Content-Length: 200\r\n");
  struct Held {
    std::string name;
    platform::UniqueFd fd;
    std::string_view sent;  // sent before the trickle
    std::string_view trickle;
  };
  std::vector<Held> held;
  held.push_back({"slow head", connect(), std::string_view(), full});
  held.push_back({"slow body", connect(), slow_body, kPing});
  held.push_back({"idle", connect(), std::string_view(), std::string_view()});
  const auto began = std::chrono::steady_clock::now();
  for (Held& h : held) ASSERT_TRUE(send_all(h.fd.get(), h.sent));
  std::vector<std::optional<std::chrono::milliseconds>> ended_after(held.size());
  bool fresh_answered = false;
  for (size_t tick = 0; tick < 60; ++tick) {
    for (size_t i = 0; i < held.size(); ++i) {
      Held& h = held[i];
      if (ended_after[i]) continue;
      char byte;
      if (readable(h.fd.get(), 0) && ::recv(h.fd.get(), &byte, 1, MSG_PEEK) <= 0) {
        ended_after[i] =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        continue;
      }
      if (tick < h.trickle.size()) send_all(h.fd.get(), h.trickle.substr(tick, 1));
    }
    if (tick == 2) fresh_answered = raw(full).body == kPong;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(fresh_answered);
  for (size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(held[i].name);
    ASSERT_TRUE(ended_after[i]);
    EXPECT_GE(ended_after[i]->count(), 350);
    EXPECT_LE(ended_after[i]->count(), 1500);
  }
}

// Past the cap from one peer address, or overall, held by connections that
// have each been answered, a new connection is answered 503 at once and
// closed; other peers are still served.
TEST_F(HttpEndpointTest, ConnectionsOverTheCapAreRefusedAtOnce) {
  HttpLimits limits;
  limits.max_connections = 6;
  limits.max_connections_per_peer = 3;
  start({}, limits);
  const std::string full = head(fmt::format("Content-Length: {}\r\n", kPing.size())) + kPing;
  std::vector<platform::UniqueFd> held;
  auto answered = [&](int from) {
    platform::UniqueFd fd = connect(from);
    EXPECT_TRUE(send_all(fd.get(), full));
    EXPECT_EQ(read_response(fd.get()).body, kPong);
    return fd;
  };
  for (int i = 0; i < 3; ++i) held.push_back(answered(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    platform::UniqueFd over = connect(2);
    const Response r = read_response(over.get());
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(ended(over.get()));
  }
  EXPECT_EQ(raw(full).body, kPong);  // from 127.0.0.1
  for (int i = 0; i < 3; ++i) held.push_back(answered(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  platform::UniqueFd over = connect(4);
  EXPECT_EQ(read_response(over.get()).status, 503);
  held.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(raw(full).body, kPong);
}

// Connections that have shown no token, from the same address as a client
// and up to the caps, give way to it: the client is served, and the oldest of
// them, those that sent nothing first, is closed to make room. A newcomer
// without a token takes no one's place, and a client's connection is never
// taken: with only those left, a newcomer is answered 503 at once.
TEST_F(HttpEndpointTest, UnscreenedConnectionsGiveWayToAClient) {
  HttpLimits limits;
  limits.max_connections = 6;
  limits.max_connections_per_peer = 4;
  limits.silent_timeout = std::chrono::milliseconds(5000);
  start({}, limits);
  const std::string full = head(fmt::format("Content-Length: {}\r\n", kPing.size())) + kPing;
  auto open_now = [](const platform::UniqueFd& fd) {
    char byte;
    return !(readable(fd.get(), 100) && ::recv(fd.get(), &byte, 1, MSG_PEEK) <= 0);
  };
  // From 127.0.0.1, as the clients below: a partial head, then three that send nothing.
  std::vector<platform::UniqueFd> held;
  held.push_back(connect());
  ASSERT_TRUE(send_all(held.back().get(), "POST /mcp HTTP/1.1\r\nHost: 127"));
  for (int i = 0; i < 3; ++i) held.push_back(connect());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  EXPECT_EQ(raw("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n").status, 401);
  for (const auto& fd : held) EXPECT_TRUE(open_now(fd));

  // Each client takes the place of the oldest silent one, then of the partial head.
  const size_t order[] = {1, 2, 3, 0};
  std::vector<platform::UniqueFd> clients;
  for (size_t taken = 0; taken < 4; ++taken) {
    SCOPED_TRACE(taken);
    clients.push_back(connect());
    ASSERT_TRUE(send_all(clients.back().get(), full));
    EXPECT_EQ(read_response(clients.back().get()).body, kPong);
    for (size_t i = 0; i <= taken; ++i) EXPECT_FALSE(open_now(held[order[i]]));
    for (size_t i = taken + 1; i < 4; ++i) EXPECT_TRUE(open_now(held[order[i]]));
  }
  {
    platform::UniqueFd over = connect();
    ASSERT_TRUE(send_all(over.get(), full));
    EXPECT_EQ(read_response(over.get()).status, 503);
  }
  for (const auto& fd : clients) EXPECT_TRUE(open_now(fd));

  // At the overall cap, the oldest silent connection of any address gives way.
  std::vector<platform::UniqueFd> others;
  for (int i = 0; i < 2; ++i) others.push_back(connect(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  platform::UniqueFd elsewhere = connect(3);
  ASSERT_TRUE(send_all(elsewhere.get(), full));
  EXPECT_EQ(read_response(elsewhere.get()).body, kPong);
  EXPECT_FALSE(open_now(others[0]));
  EXPECT_TRUE(open_now(others[1]));
  for (const auto& fd : clients) EXPECT_TRUE(open_now(fd));
}

// Bodies being received are held to their budgets, the client's and the
// overall one: past either, a new body is answered 503 with Retry-After
// before any of it is read, and a body answered gives its bytes back.
TEST_F(HttpEndpointTest, BodiesInFlightStayWithinTheirBudgets) {
  constexpr size_t kSize = 100000;
  HttpLimits limits;
  limits.max_body_bytes_per_client = 2 * kSize;
  limits.max_body_bytes_in_flight = 3 * kSize;
  start({}, limits);
  const std::string body = kPing + std::string(kSize - kPing.size(), ' ');
  // A body sent but for its last byte.
  auto partial = [&](const std::string& token) {
    platform::UniqueFd fd = connect();
    const std::string request = fmt::format(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: "
        "application/json\r\n"
        "Accept: application/json\r\nContent-Length: {}\r\n\r\n{}",
        token, kSize, std::string_view(body).substr(0, kSize - 1));
    EXPECT_TRUE(send_all(fd.get(), request));
    return fd;
  };
  auto refused = [&](const platform::UniqueFd& fd) {
    const Response r = read_response(fd.get());
    EXPECT_EQ(r.status, 503);
    EXPECT_NE(r.head.find("Retry-After: 1\r\n"), std::string::npos);
    EXPECT_EQ(r.body, "Service Unavailable: too many request bodies in flight");
  };
  auto waiting = [](const platform::UniqueFd& fd) { return !readable(fd.get(), 200); };

  platform::UniqueFd first = partial(kToken);
  platform::UniqueFd second = partial(kToken);
  EXPECT_TRUE(waiting(first));
  EXPECT_TRUE(waiting(second));
  refused(partial(kToken));  // the client's budget
  platform::UniqueFd third = partial(kOtherToken);
  EXPECT_TRUE(waiting(third));
  refused(partial(kOtherToken));  // the overall budget

  ASSERT_TRUE(send_all(first.get(), " "));
  EXPECT_EQ(read_response(first.get()).body, kPong);
  platform::UniqueFd again = partial(kToken);
  EXPECT_TRUE(waiting(again));
  // A body too small to matter still counts.
  platform::UniqueFd small = connect();
  ASSERT_TRUE(send_all(small.get(), head(fmt::format("Content-Length: {}\r\n", kPing.size())) + kPing));
  refused(small);
}

// A batch is answered under a protocol version that has batches and refused
// as one invalid request under a later one.
TEST_F(HttpEndpointTest, BatchesFollowTheProtocolVersion) {
  start();
  auto post_batch = [&](std::string_view version, std::string_view body) {
    std::string fields = fmt::format("Content-Length: {}\r\n", body.size());
    if (!version.empty()) fields += fmt::format("MCP-Protocol-Version: {}\r\n", version);
    return raw(head(fields) + std::string(body));
  };
  const std::string pings =
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},)"
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}},{"jsonrpc":"2.0","id":3,"method":"ping"}])";
  const std::string answered =
      R"([{"id":1,"jsonrpc":"2.0","result":{}},)"
      R"({"error":{"code":-32600,"message":"Invalid Request"},"id":2,"jsonrpc":"2.0"},)"
      R"({"id":3,"jsonrpc":"2.0","result":{}}])";
  const std::string invalid =
      R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})";
  struct Case {
    std::string version;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"", pings, 200, answered},
      {"2025-03-26", pings, 200, answered},
      {"2025-06-18", pings, 400, invalid},
      {"2025-11-25", pings, 400, invalid},
      {"2025-03-26", "[]", 400, invalid},
      {"2025-03-26", R"([{"jsonrpc":"2.0","method":"notifications/x"}])", 202, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.body);
    const Response r = post_batch(c.version, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
}

// A stop ends the connections still sending a request, or waiting to send
// one, at once: a slow client does not hold the server's end up to its deadline.
TEST_F(HttpEndpointTest, StopEndsConnectionsStillReceivingARequest) {
  start();
  platform::UniqueFd idle = connect();
  platform::UniqueFd slow = connect();
  ASSERT_TRUE(send_all(slow.get(), "POST /mcp HTTP/1.1\r\nHost: 127"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto began = std::chrono::steady_clock::now();
  endpoint_->stop();
  serving_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_TRUE(ended(idle.get()));
  EXPECT_TRUE(ended(slow.get()));
  endpoint_.reset();
}

// A stop that comes before serving begins is kept: serving then returns at once.
TEST_F(HttpEndpointTest, StopBeforeServeIsNotLost) {
  auto registry = std::make_shared<Registry>();
  registry->call_limiter = std::make_shared<hub::CallLimiter>(hub::kMaxConcurrentToolCalls);
  HttpEndpoint endpoint(registry);
  ASSERT_TRUE(endpoint.bind("127.0.0.1", 0));
  endpoint.stop();
  EXPECT_TRUE(endpoint.serve());
}

}  // namespace
}  // namespace kiv::mcp::http
