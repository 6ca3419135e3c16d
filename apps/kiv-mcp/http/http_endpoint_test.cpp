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
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json/reader.hpp"
#include "kiv-mcp/protocol/rpc_answer.hpp"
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

// Whether the connection is still open a moment later.
bool open_now(const platform::UniqueFd& fd) {
  char byte;
  return !(readable(fd.get(), 100) && ::recv(fd.get(), &byte, 1, MSG_PEEK) <= 0);
}

enum class Framing { Length, Chunked };

class HttpEndpointTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> allowed_origins = {}, HttpLimits limits = {}) {
    auto registry = std::make_shared<Registry>();
    registry->clients.push_back(RegisteredClient{"agent", {}, {}, {}, token_digest(kToken)});
    registry->clients.push_back(RegisteredClient{"other", {}, {}, {}, token_digest(kOtherToken)});
    registry->allowed_origins = std::move(allowed_origins);
    registry->call_limiter = std::make_shared<hub::CallLimiter>();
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

  // A kept-alive connection from 127.0.0.`from` whose ping has been answered.
  platform::UniqueFd answered(int from = 1) {
    platform::UniqueFd fd = connect(from);
    EXPECT_TRUE(send_all(fd.get(), head(fmt::format("Content-Length: {}\r\n", kPing.size())) + kPing));
    EXPECT_EQ(read_response(fd.get()).body, kPong);
    return fd;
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
// have each been answered, a newcomer that shows no token gets 503 once its
// silent time is out, and one of the client takes the place of the client's
// oldest; other peers are still served.
TEST_F(HttpEndpointTest, ConnectionsOverTheCapGiveWayOnlyToAClient) {
  HttpLimits limits;
  limits.max_connections = 6;
  limits.max_connections_per_peer = 3;
  limits.silent_timeout = std::chrono::milliseconds(500);
  start({}, limits);
  const std::string full = head(fmt::format("Content-Length: {}\r\n", kPing.size())) + kPing;
  std::vector<platform::UniqueFd> held;
  for (int i = 0; i < 3; ++i) held.push_back(answered(2));
  {
    platform::UniqueFd over = connect(2);
    const Response r = read_response(over.get());
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(ended(over.get()));
  }
  for (const auto& fd : held) EXPECT_TRUE(open_now(fd));
  held.push_back(answered(2));
  EXPECT_FALSE(open_now(held[0]));
  EXPECT_EQ(raw(full).body, kPong);  // from 127.0.0.1
  for (int i = 0; i < 3; ++i) held.push_back(answered(3));
  platform::UniqueFd over = connect(4);
  EXPECT_EQ(read_response(over.get()).status, 503);
  held.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(raw(full).body, kPong);
}

// Limits whose deadlines no test run reaches, and under which a connection that has shown no token counts
// as settled soon: a test waits until its connections are settled (a wait that may only last longer),
// never against a deadline.
HttpLimits patient_limits() {
  HttpLimits limits;
  limits.idle_timeout = std::chrono::minutes(2);
  limits.silent_timeout = std::chrono::minutes(2);
  limits.head_timeout = std::chrono::minutes(2);
  limits.settle_time = std::chrono::milliseconds(200);
  return limits;
}

// Waits until connections opened now have been open their settle time.
void wait_until_settled(const HttpLimits& limits) {
  std::this_thread::sleep_for(*limits.settle_time * 3 / 2);
}

// Connections that have shown no token within their settle time, from the
// same address as a client and up to the caps, give way to it: the client
// is served, and the oldest of them, those that sent nothing first, is closed
// to make room. A newcomer without a token takes no one's place; with only
// the client's connections left, its newcomer takes the place of its oldest.
TEST_F(HttpEndpointTest, UnscreenedConnectionsGiveWayToAClient) {
  HttpLimits limits = patient_limits();
  limits.max_connections = 6;
  limits.max_connections_per_peer = 4;
  start({}, limits);
  const std::string full = head(fmt::format("Content-Length: {}\r\n", kPing.size())) + kPing;
  // From 127.0.0.1, as the clients below: a partial head, then three that send nothing.
  std::vector<platform::UniqueFd> held;
  held.push_back(connect());
  ASSERT_TRUE(send_all(held.back().get(), "POST /mcp HTTP/1.1\r\nHost: 127"));
  for (int i = 0; i < 3; ++i) held.push_back(connect());
  wait_until_settled(limits);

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
  clients.push_back(connect());
  ASSERT_TRUE(send_all(clients.back().get(), full));
  EXPECT_EQ(read_response(clients.back().get()).body, kPong);
  EXPECT_FALSE(open_now(clients.front()));
  clients.erase(clients.begin());
  for (const auto& fd : clients) EXPECT_TRUE(open_now(fd));

  // At the overall cap, the oldest silent connection of any address gives way.
  std::vector<platform::UniqueFd> others;
  for (int i = 0; i < 2; ++i) others.push_back(connect(2));
  wait_until_settled(limits);
  platform::UniqueFd elsewhere = connect(3);
  ASSERT_TRUE(send_all(elsewhere.get(), full));
  EXPECT_EQ(read_response(elsewhere.get()).body, kPong);
  EXPECT_FALSE(open_now(others[0]));
  EXPECT_TRUE(open_now(others[1]));
  for (const auto& fd : clients) EXPECT_TRUE(open_now(fd));
}

// A connection that has shown no token but is new, which may be a client's
// whose head is on its way, gives way only when nothing else can: before it,
// the newcomer's own client's oldest connection does. Once settled it is the
// first to give way.
TEST_F(HttpEndpointTest, ANewConnectionIsTakenLast) {
  for (const bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "settled" : "new");
    HttpLimits limits = patient_limits();
    limits.max_connections = 3;
    // New for the whole run, or settled soon.
    if (!settled) limits.settle_time = std::chrono::minutes(2);
    start({}, limits);
    {
      platform::UniqueFd first = answered();
      platform::UniqueFd second = answered();
      platform::UniqueFd fresh = connect();
      if (settled) wait_until_settled(limits);
      platform::UniqueFd third = answered();
      EXPECT_EQ(open_now(first), settled);
      EXPECT_EQ(open_now(fresh), !settled);
      for (const auto* fd : {&second, &third}) EXPECT_TRUE(open_now(*fd));
    }
    TearDown();
    endpoint_.reset();
  }
}

// Bodies being received are held to their budgets, the client's and the
// overall one, counted as they arrive: past the client's, its body is
// answered 503 with Retry-After, and a body answered gives its bytes back.
TEST_F(HttpEndpointTest, BodiesInFlightStayWithinTheirBudgets) {
  constexpr size_t kSize = 100000;
  // What a ping is read into counts too: room for it beside the bodies.
  constexpr size_t kRead = 2048;
  HttpLimits limits;
  limits.max_body_bytes_per_client = 2 * kSize + kRead;
  limits.max_body_bytes_in_flight = 3 * kSize + kRead;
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

  ASSERT_TRUE(send_all(first.get(), " "));
  EXPECT_EQ(read_response(first.get()).body, kPong);
  platform::UniqueFd again = partial(kToken);
  EXPECT_TRUE(waiting(again));
  EXPECT_TRUE(waiting(second));
  EXPECT_TRUE(waiting(third));
}

// What a body will be read into is counted before it is read: past the
// message bound it is refused as an invalid request that carries its id,
// under every protocol version; within it, it takes from the body budgets,
// and past its client's share it is read only while the client holds no
// other body (503 past the budgets).
TEST_F(HttpEndpointTest, BodiesAreBoundedInWhatTheyAreReadInto) {
  HttpLimits limits;
  limits.max_body_bytes_per_client = 3 * 1048576;
  limits.max_body_bytes_in_flight = 8 * 1048576;
  start({}, limits);
  auto ping_holding = [](size_t objects, std::string_view id) {
    std::string text = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping","params":{{"x":[)", id);
    for (size_t i = 0; i < objects; ++i) text += i ? ",{}" : "{}";
    return text + "]}}";
  };
  auto post = [&](const std::string& body, std::string_view fields = {}) {
    return raw(head(fmt::format("{}Content-Length: {}\r\n", fields, body.size())) + body);
  };
  // 690,000 empty objects in 2 MB, read into about 66 MiB.
  const std::string many = ping_holding(690000, R"("many")");
  for (const char* version : {"2025-03-26", "2025-11-25"}) {
    SCOPED_TRACE(version);
    const Response r = post(many, fmt::format("MCP-Protocol-Version: {}\r\n", version));
    EXPECT_EQ(r.status, 400);
    const core::Json answer = *core::json::parse(r.body);
    EXPECT_EQ(answer["id"], "many");
    EXPECT_EQ(answer["error"]["code"], protocol::kInvalidRequest);
    EXPECT_EQ(
        answer["error"]["message"],
        "the message holds more JSON values than are read at once: they would take more than 40 MiB once "
        "read; send fewer at once");
  }
  // 60,000 read into about 5 MiB: past the client's 3 MiB, read while it holds no other body.
  const std::string dense = ping_holding(60000, "9");
  EXPECT_EQ(post(dense).body, R"({"id":9,"jsonrpc":"2.0","result":{}})");
  // Beside another body of the client's still arriving, it is not.
  platform::UniqueFd arriving = connect();
  ASSERT_TRUE(send_all(arriving.get(), head("Content-Length: 1000\r\n") + std::string(999, ' ')));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Response busy = post(dense);
  EXPECT_EQ(busy.status, 503);
  EXPECT_NE(busy.head.find("Retry-After: 1\r\n"), std::string::npos);
  EXPECT_EQ(busy.body, "Service Unavailable: too many request bodies in flight");
  arriving.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(post(dense).body, R"({"id":9,"jsonrpc":"2.0","result":{}})");
  // Past the server's 8 MiB even alone: 120,000 read into about 11 MiB.
  EXPECT_EQ(post(ping_holding(120000, "10")).status, 503);
  EXPECT_EQ(post(kPing).body, kPong);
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

// A batch whose answer would pass its client's share of the answers being
// written is answered within it, the requests past the share refused unrun;
// the server goes on answering.
TEST_F(HttpEndpointTest, ABatchAnswerStaysWithinItsClientsShare) {
  HttpLimits limits;
  limits.max_answer_bytes_per_client = 1048576;
  start({}, limits);
  std::string batch = "[";
  constexpr int kMembers = 400;  // several KB each
  for (int i = 1; i <= kMembers; ++i)
    batch += fmt::format(R"({}{{"jsonrpc":"2.0","id":{},"method":"tools/list"}})", i > 1 ? "," : "", i);
  batch += "]";
  const Response r = raw(head(fmt::format("Content-Length: {}\r\n", batch.size())) + batch);
  EXPECT_EQ(r.status, 200);
  EXPECT_LE(r.body.size(), limits.max_answer_bytes_per_client);
  const core::Json answers = *core::json::parse(r.body);
  ASSERT_EQ(answers.size(), static_cast<size_t>(kMembers));
  EXPECT_TRUE(answers.front().contains("result"));
  EXPECT_NE(answers.back()["error"]["message"].get<std::string>().find("not run:"), std::string::npos);
  EXPECT_EQ(raw(head(fmt::format("Content-Length: {}\r\n", kPing.size())) + kPing).body, kPong);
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
  registry->call_limiter = std::make_shared<hub::CallLimiter>();
  HttpEndpoint endpoint(registry);
  ASSERT_TRUE(endpoint.bind("127.0.0.1", 0));
  endpoint.stop();
  EXPECT_TRUE(endpoint.serve());
}

// The server's shares under a handler of the tests' own: the screen names the
// client of the `X-Client` field (none: 401), and a body "hold" is answered
// only once released, "big" with kBigAnswer bytes, "grow" with "grown" once
// it took kGrown of its answer room and was released (at once with
// "refused" when it could not take it), "held" with "held" after kHeld, any
// other with itself.
class HttpServerShares : public HttpEndpointTest {
 protected:
  static constexpr size_t kBigAnswer = 8 * 1048576;
  static constexpr size_t kGrown = 5 * 1048576;
  static constexpr std::chrono::milliseconds kHeld{3000};

  void start_server(HttpLimits limits) {
    HttpHandler handler;
    handler.screen = [](const HttpHead& head) -> std::expected<std::string, HttpAnswer> {
      if (auto client = head.first("X-Client")) return std::string(*client);
      return std::unexpected(HttpAnswer{401, {}, {}});
    };
    handler.answer = [this](const HttpHead&, std::string body, RequestRoom& room) {
      const std::string_view asked(body);
      if (asked == "big") return HttpAnswer{200, std::string(kBigAnswer, 'x'), {}};
      if (asked == "held") return HttpAnswer{200, "held", {}, kHeld};
      if (asked == "grow") {
        // Takes most of a client's answer room, and keeps it until released.
        if (!room.reserve(kGrown)) return HttpAnswer{200, "refused", {}};
        std::unique_lock held(mutex_);
        ++holding_;
        changed_.notify_all();
        changed_.wait(held, [this] { return released_; });
        --holding_;
        return HttpAnswer{200, "grown", {}};
      }
      if (asked == "hold") {
        std::unique_lock held(mutex_);
        ++holding_;
        changed_.notify_all();
        changed_.wait(held, [this] { return released_; });
        --holding_;
      }
      return HttpAnswer{200, body, {}};
    };
    server_ = std::make_unique<HttpServer>(limits, std::move(handler));
    auto port = server_->bind("127.0.0.1", 0);
    ASSERT_TRUE(port);
    port_ = *port;
    serving_ = std::thread([this] { EXPECT_TRUE(server_->serve()); });
  }

  void TearDown() override {
    release();
    if (!server_) return;
    server_->stop();
    serving_.join();
  }

  void release() {
    std::lock_guard held(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool holding(int n) {
    std::unique_lock held(mutex_);
    return changed_.wait_for(held, std::chrono::seconds(10), [&] { return holding_ == n; });
  }

  static std::string request(std::string_view client, std::string_view body) {
    return fmt::format(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Client: {}\r\nContent-Length: {}\r\n\r\n{}", client,
        body.size(), body);
  }
  // A kept-alive connection from 127.0.0.`from` whose request of `client` has been answered.
  platform::UniqueFd answered(std::string_view client, int from = 2) {
    platform::UniqueFd fd = connect(from);
    EXPECT_TRUE(send_all(fd.get(), request(client, "ping")));
    EXPECT_EQ(read_response(fd.get()).body, "ping");
    return fd;
  }

  std::unique_ptr<HttpServer> server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int holding_ = 0;
  bool released_ = false;
};

// At a cap, the oldest connection still receiving of the client holding the
// most gives way, when that client holds more than the newcomer's would;
// at its own cap, a client's oldest gives way to its newcomer. A connection
// whose request is being answered is never taken: with only those left, a
// newcomer is answered 503 at once; one that shows no token in the silent
// time is answered 503 then.
TEST_F(HttpServerShares, ConnectionsAtACapGiveWayFromTheClientHoldingTheMost) {
  HttpLimits limits;
  limits.max_connections_per_peer = 4;
  limits.max_connections_per_client = 2;
  limits.silent_timeout = std::chrono::milliseconds(500);
  start_server(limits);
  platform::UniqueFd a1 = answered("a");
  platform::UniqueFd a2 = answered("a");
  platform::UniqueFd a3 = answered("a");
  EXPECT_FALSE(open_now(a1));
  EXPECT_TRUE(open_now(a2));
  platform::UniqueFd b1 = answered("b");
  platform::UniqueFd b2 = answered("b");
  // The peer is full: c takes a's oldest place (a and b hold two each), d then b's.
  platform::UniqueFd c1 = answered("c");
  EXPECT_FALSE(open_now(a2));
  platform::UniqueFd d1 = answered("d");
  EXPECT_FALSE(open_now(b1));
  for (const auto* fd : {&a3, &b2, &c1, &d1}) EXPECT_TRUE(open_now(*fd));
  // Each holds one now: a newcomer of a fifth client finds no place.
  {
    platform::UniqueFd e1 = connect(2);
    ASSERT_TRUE(send_all(e1.get(), request("e", "ping")));
    EXPECT_EQ(read_response(e1.get()).status, 503);
  }
  // A newcomer that shows no token within the silent time.
  {
    platform::UniqueFd silent = connect(2);
    const auto began = std::chrono::steady_clock::now();
    const Response r = read_response(silent.get());
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "Service Unavailable: too many open connections");
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(400));
  }
  // Every request being answered: a newcomer is refused before it sends a byte.
  const std::pair<const platform::UniqueFd*, const char*> held[] = {
      {&a3, "a"}, {&b2, "b"}, {&c1, "c"}, {&d1, "d"}};
  for (const auto& [fd, client] : held) ASSERT_TRUE(send_all(fd->get(), request(client, "hold")));
  ASSERT_TRUE(holding(4));
  {
    platform::UniqueFd over = connect(2);
    EXPECT_EQ(read_response(over.get()).status, 503);
  }
  release();
  for (const auto* fd : {&a3, &b2, &c1, &d1}) EXPECT_EQ(read_response(fd->get()).body, "hold");
  EXPECT_EQ(raw(request("f", "ping")).body, "ping");  // from 127.0.0.1
}

// Bodies count the storage they take as they arrive: bodies that trickle
// hold little. Past the client's budget its body is answered 503; past the
// overall one, the client holding the most gives way with its largest body
// still arriving, answered 503 with Retry-After.
TEST_F(HttpServerShares, BodiesCountAsTheyArriveAndTheHeaviestGivesWay) {
  constexpr size_t kSize = 100000;
  HttpLimits limits;
  limits.max_body_bytes_per_client = 2 * kSize;
  limits.max_body_bytes_in_flight = 3 * kSize;
  start_server(limits);
  auto partial = [&](std::string_view client) {
    platform::UniqueFd fd = connect();
    EXPECT_TRUE(send_all(fd.get(), fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Client: {}\r\n"
                                               "Content-Length: {}\r\n\r\n{}",
                                               client, kSize, std::string(kSize - 1, ' '))));
    return fd;
  };
  auto waiting = [](const platform::UniqueFd& fd) { return !readable(fd.get(), 200); };
  auto refused = [](const platform::UniqueFd& fd) {
    const Response r = read_response(fd.get());
    EXPECT_EQ(r.status, 503);
    EXPECT_NE(r.head.find("Retry-After: 1\r\n"), std::string::npos);
    EXPECT_EQ(r.body, "Service Unavailable: too many request bodies in flight");
  };

  std::vector<platform::UniqueFd> trickles;
  for (int i = 0; i < 8; ++i) {
    trickles.push_back(connect());
    ASSERT_TRUE(send_all(trickles.back().get(),
                         "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Client: a\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n"));
  }
  const std::string whole(kSize, 'y');
  EXPECT_EQ(raw(request("a", whole)).body, whole);
  for (const auto& fd : trickles) EXPECT_TRUE(waiting(fd));
  trickles.clear();

  platform::UniqueFd a1 = partial("a");
  platform::UniqueFd a2 = partial("a");
  EXPECT_TRUE(waiting(a1));
  EXPECT_TRUE(waiting(a2));
  refused(partial("a"));  // a's budget
  platform::UniqueFd b1 = partial("b");
  EXPECT_TRUE(waiting(b1));
  // The overall budget is full: c's body is let in, and a, holding the most, gives way.
  const std::string small(1000, 'z');
  EXPECT_EQ(raw(request("c", small)).body, small);
  const bool first_gave_way = !waiting(a1);
  refused(first_gave_way ? a1 : a2);
  EXPECT_TRUE(waiting(first_gave_way ? a2 : a1));
  ASSERT_TRUE(send_all(b1.get(), " "));
  EXPECT_EQ(read_response(b1.get()).status, 200);
}

// Answers count from the moment they are built until written. A client
// holding its share is answered 503 before its request is handed on, and
// keeps its connection; past the overall budget, the client holding the
// most loses its oldest answer still being written.
TEST_F(HttpServerShares, AnswersBeingWrittenStayWithinTheirBudgets) {
  HttpLimits limits;
  limits.max_answer_bytes_per_client = 2 * kBigAnswer;
  limits.max_answer_bytes_in_flight = 3 * kBigAnswer;
  start_server(limits);
  // A client that reads nothing of its answer, which is larger than what the sockets take in.
  auto unread = [&](std::string_view client) {
    platform::UniqueFd fd = connect();
    EXPECT_TRUE(send_all(fd.get(), request(client, "big")));
    return fd;
  };
  platform::UniqueFd a1 = unread("a");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  platform::UniqueFd a2 = unread("a");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  platform::UniqueFd busy = connect();
  ASSERT_TRUE(send_all(busy.get(), request("a", "ping")));
  const Response refused = read_response(busy.get());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Service Unavailable: too many answers being written");
  EXPECT_TRUE(open_now(busy));
  platform::UniqueFd b1 = unread("b");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(raw(request("c", "ping")).body, "ping");
  // a's oldest answer was given up: its connection ends before the answer does, and a is served again.
  std::string got;
  while (receive(a1.get(), got, 65536)) {
  }
  EXPECT_LT(got.size(), kBigAnswer);
  EXPECT_EQ(raw(request("a", "ping")).body, "ping");
  EXPECT_TRUE(open_now(a2));
  EXPECT_TRUE(open_now(b1));
}

// Every request running at once takes its answer room from its client's
// share and the server's: past either, a request's answer cannot grow, and
// what a request took goes back once its answer is written.
TEST_F(HttpServerShares, RequestsRunningAtOnceShareTheirClientsAnswerRoom) {
  HttpLimits limits;
  limits.max_answer_bytes_per_client = 8 * 1048576;
  limits.max_answer_bytes_in_flight = 12 * 1048576;
  start_server(limits);
  platform::UniqueFd a1 = connect();
  ASSERT_TRUE(send_all(a1.get(), request("a", "grow")));
  ASSERT_TRUE(holding(1));
  EXPECT_EQ(raw(request("a", "grow")).body, "refused");  // a's share
  platform::UniqueFd b1 = connect();
  ASSERT_TRUE(send_all(b1.get(), request("b", "grow")));
  ASSERT_TRUE(holding(2));
  EXPECT_EQ(raw(request("c", "grow")).body, "refused");  // the server's
  EXPECT_EQ(raw(request("c", "ping")).body, "ping");
  release();
  EXPECT_EQ(read_response(a1.get()).body, "grown");
  EXPECT_EQ(read_response(b1.get()).body, "grown");
  EXPECT_EQ(raw(request("a", "grow")).body, "grown");
  EXPECT_EQ(raw(request("c", "grow")).body, "grown");
}

// A connection whose answer is held back gives its place to a newcomer at a
// cap: it is answered at once, long before its hold ends, and closed.
TEST_F(HttpServerShares, AHeldAnswerGivesItsPlaceAndIsAnsweredAtOnce) {
  HttpLimits limits;
  limits.max_connections_per_peer = 2;
  start_server(limits);
  platform::UniqueFd a1 = connect(2);
  platform::UniqueFd a2 = connect(2);
  for (const auto* fd : {&a1, &a2}) ASSERT_TRUE(send_all(fd->get(), request("a", "held")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto began = std::chrono::steady_clock::now();
  platform::UniqueFd b1 = connect(2);
  ASSERT_TRUE(send_all(b1.get(), request("b", "ping")));
  EXPECT_EQ(read_response(b1.get()).body, "ping");
  // One of a's answers came at once, and its connection ended after it.
  pollfd both[] = {{a1.get(), POLLIN, 0}, {a2.get(), POLLIN, 0}};
  ASSERT_EQ(::poll(both, 2, 1000), 1);
  const platform::UniqueFd& taken = both[0].revents ? a1 : a2;
  EXPECT_EQ(read_response(taken.get()).body, "held");
  EXPECT_TRUE(ended(taken.get()));
  EXPECT_LT(std::chrono::steady_clock::now() - began, kHeld / 2);
  // The other is answered when its hold ends, and stays open.
  const platform::UniqueFd& kept = both[0].revents ? a2 : a1;
  EXPECT_EQ(read_response(kept.get()).body, "held");
  EXPECT_TRUE(open_now(kept));
}

// A client takes at most its share of the handler threads: another client's
// request is answered while the first client's wait, which then run in order.
TEST_F(HttpServerShares, AClientTakesAtMostItsShareOfTheHandlerThreads) {
  HttpLimits limits;
  limits.handler_threads = 3;
  limits.handler_threads_per_client = 2;
  start_server(limits);
  std::vector<platform::UniqueFd> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connect());
    ASSERT_TRUE(send_all(held.back().get(), request("a", "hold")));
  }
  ASSERT_TRUE(holding(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(holding(2));
  EXPECT_EQ(raw(request("b", "ping")).body, "ping");
  release();
  for (const auto& fd : held) EXPECT_EQ(read_response(fd.get()).body, "hold");
}

// A chunk-size or trailer line ended by a bare line feed is answered 400 at
// once, as every other malformed chunk line is, not left to the body deadline.
TEST_F(HttpEndpointTest, MalformedChunkLinesAreRefusedAtOnce) {
  start();
  const char* bodies[] = {
      "5\nhello\r\n0\r\n\r\n",           "5;x=1\nhello\r\n0\r\n\r\n", "5\r\nhello\r\n0\n\n",
      "5\r\nhello\r\n0\r\nX-T: 1\n\r\n", "5\r\nhello\n0\r\n\r\n",     "zz\r\nhello\r\n0\r\n\r\n",
      "\n5\r\nhello\r\n0\r\n\r\n",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(testing::PrintToString(std::string(body)));
    const auto began = std::chrono::steady_clock::now();
    const Response r = raw(head("Transfer-Encoding: chunked\r\n") + body, true);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.ended);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  }
}

// `Expect: 100-continue` gets its interim answer from HTTP/1.1 on; an
// HTTP/1.0 client is sent none, only the final answer once its body is in.
TEST_F(HttpEndpointTest, AnInterimAnswerGoesToHttp11ClientsOnly) {
  start();
  for (const char* version : {"1.1", "1.0"}) {
    SCOPED_TRACE(version);
    platform::UniqueFd fd = connect();
    ASSERT_TRUE(
        send_all(fd.get(), fmt::format("POST /mcp HTTP/{}\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                                       "Content-Type: application/json\r\nAccept: application/json\r\n"
                                       "Expect: 100-continue\r\nContent-Length: {}\r\n\r\n",
                                       version, kToken, kPing.size())));
    std::string interim;
    if (std::string_view(version) == "1.1") {
      while (!interim.ends_with("\r\n\r\n"))
        if (!receive(fd.get(), interim, 1)) break;
      EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    } else {
      EXPECT_FALSE(readable(fd.get(), 500));
    }
    ASSERT_TRUE(send_all(fd.get(), kPing));
    const Response r = read_response(fd.get());
    EXPECT_EQ(r.head.substr(0, 12), fmt::format("HTTP/{} 200", version));
    EXPECT_EQ(r.body, kPong);
  }
}

}  // namespace
}  // namespace kiv::mcp::http
