// The HTTP/1.1 server under the shared endpoint. One event thread owns every
// connection: it accepts, reads each request head and body against deadlines
// and writes the answers, so a connection that sends slowly or not at all
// holds no thread. Only a request read in full is handed to a handler thread,
// and those threads are apart from the ones that run tool calls.
//
// Every connection has a deadline for its request head, counted from the
// head's first byte, and one for its body, counted from the end of the head;
// neither is reset by the bytes that arrive. A connection that has sent
// nothing yet is closed after the silent time, one waiting for its next
// request after the idle time.
//
// What the server holds is shared between clients (the screen of each head
// names its client), and past a bound the client holding the most gives way:
// - Connections, capped overall, per peer address and per client. At a cap,
//   a newcomer is let in on probation, apart from the cap; once its head
//   passes the screen it takes the place of the oldest connection that has
//   shown no token within its settle time (one that has sent nothing
//   first), else of the oldest connection still receiving of the
//   client holding the most there, when that client holds more than the
//   newcomer's client would, else of its own client's oldest, else of a
//   newer one that has shown no token. A connection whose request is being
//   answered is never taken; one whose answer is ready but held back (a
//   busy refusal's penalty) is, and is then answered at once and closed. A
//   newcomer with no place to take, or whose head has not passed within the
//   silent time, is answered 503 and closed.
// - Request bodies, held in memory whole and counted as their storage grows
//   while they arrive, against a budget overall and one per client. A body
//   that would pass its client's budget is answered 503; one that would pass
//   the overall budget first makes the client holding the most give way with
//   its largest body still arriving (answered 503), when that client holds
//   more than this one would. What the handler reads a body into counts
//   against the same budgets, taken on its thread before it is built.
// - Answers, counted from the moment a request is handed on until the last
//   byte of its answer is written, against a budget overall and one per
//   client: each request handed on takes a little room at once, and its
//   handler takes more as the answer grows, so that all the requests of a
//   client running at once share its one budget; what the answer does not
//   use goes back when it is ready. A request whose client has no room left
//   is answered 503 before it is handed on, and past the overall budget the
//   client holding the most loses its oldest answer still being written (its
//   connection is closed), when it holds more.
// - Handler threads: a client takes at most a share of them, and a free one
//   goes to the client running the fewest, each client's requests in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "kiv-mcp/protocol/answer_room.hpp"

namespace kiv::mcp::http {

inline constexpr size_t kMaxRequestBodyBytes = 2097152;

struct HttpLimits {
  size_t max_connections = 4096;
  size_t max_connections_per_peer = 1024;
  size_t max_connections_per_client = 256;
  std::chrono::milliseconds idle_timeout{10000};
  // For a connection that has sent no byte yet, and for the whole head of one on probation.
  std::chrono::milliseconds silent_timeout{2000};
  // How long a connection that has shown no token counts as new, given time to send its head: only then
  // is it the first to give way to a client. A quarter of the silent time when not given.
  std::optional<std::chrono::milliseconds> settle_time;
  std::chrono::milliseconds head_timeout{5000};
  std::chrono::milliseconds body_timeout{10000};
  std::chrono::milliseconds write_timeout{30000};
  size_t max_head_bytes = 8192;
  size_t max_body_bytes = kMaxRequestBodyBytes;
  // Request body bytes held at once, as their storage grows.
  size_t max_body_bytes_in_flight = 64 * 1048576;
  size_t max_body_bytes_per_client = 16 * 1048576;
  // Answer bytes being built and written.
  size_t max_answer_bytes_in_flight = 32 * 1048576;
  size_t max_answer_bytes_per_client = 8 * 1048576;
  // What a request takes of them when it is handed on: room for the short
  // answers that refuse it or keep its outcome.
  size_t answer_bytes_at_dispatch = 8192;
  // Above the 64 concurrent tool calls, so that with every call place taken
  // the next requests are still answered (busy) at once. One client's
  // requests wait for a thread past half the tool calls a server admits, so
  // that alone it never meets a busy answer.
  size_t handler_threads = 128;
  size_t handler_threads_per_client = 32;
};

// One answer. A refusal before the body is read ends its connection.
struct HttpAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Written only this long after it is ready, the connection read no further
  // meanwhile: what a busy refusal costs the client that earned it.
  std::chrono::milliseconds hold{0};
};

// A request head as the client sent it: field values are kept byte for byte
// (blanks around them removed), in arrival order.
struct HttpHead {
  std::string method;
  std::string target;
  unsigned version = 11;  // 10 or 11
  std::vector<std::pair<std::string, std::string>> fields;

  // The target's path up to its query; of an absolute-form target
  // (`http://host:port/mcp`), the path after its authority.
  std::string_view path() const;
  // The host the request is for: the authority of an absolute-form target,
  // else the first Host field, if any.
  std::optional<std::string_view> host() const;
  // The first field of this name (in any letter case), if any.
  std::optional<std::string_view> first(std::string_view name) const;
  size_t count(std::string_view name) const;
  // Whether two fields of this name differ in value.
  bool conflicting(std::string_view name) const;
};

// What the request being answered takes of its client's shares, on its
// handler thread: the room of its answer, and the bytes its body is read
// into. All of it goes back once its answer is written.
class RequestRoom : public protocol::AnswerRoom {
 public:
  // `bytes` more of the body budgets, its client's and the server's (a client
  // holding no other body may pass its own with this request's); false takes nothing.
  virtual bool take_body(size_t bytes) = 0;
};

struct HttpHandler {
  // On the event thread once a head is in, before its body is read: a
  // refusal, or the client the request is from, whose share of what the
  // server holds the request takes. It must not wait.
  std::function<std::expected<std::string, HttpAnswer>(const HttpHead&)> screen;
  // On a handler thread with the whole body, and the room of its answer,
  // within which the answer is built.
  std::function<HttpAnswer(const HttpHead&, std::string body, RequestRoom& room)> answer;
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
