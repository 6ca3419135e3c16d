#include "kiv-mcp/http/http_server.hpp"

#include <fmt/format.h>
#include <strings.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <limits>
#include <map>
#include <unordered_set>

#include "kiv-mcp/protocol/blocking_pool.hpp"

namespace kiv::mcp::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// How long a connection ended with its request unread drains the client's
// bytes, so that closing does not reset it before the client reads the answer.
constexpr auto kLinger = std::chrono::milliseconds(1000);
// An accept that failed for want of descriptors is tried again after this.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
constexpr size_t kReadChunk = 16384;
// Descriptors kept for everything but connections: the store, pipes, the listener.
constexpr rlim_t kReservedDescriptors = 128;

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

HttpAnswer text(int status, std::string body) {
  return HttpAnswer{status, std::move(body), {{"Content-Type", "text/plain; charset=utf-8"}}};
}

// The open-descriptor limit raised to its ceiling: every open connection holds one.
rlim_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

}  // namespace

std::string_view HttpHead::path() const {
  const std::string_view t(target);
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> HttpHead::first(std::string_view name) const {
  for (const auto& [field, value] : fields)
    if (iequal(field, name)) return std::string_view(value);
  return std::nullopt;
}

size_t HttpHead::count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(fields.begin(), fields.end(), [&](const auto& f) { return iequal(f.first, name); }));
}

namespace {
class ServerConnection;
}

struct HttpServer::Impl {
  Impl(HttpLimits l, HttpHandler h) : limits(l), handler(std::move(h)), pool(l.handler_threads) {}

  void accept();
  void on_accepted(tcp::socket socket);
  void begin_stop();

  HttpLimits limits;
  HttpHandler handler;
  std::atomic<bool> stop_requested{false};

  // Event thread only; declared before the loop, whose handlers own the
  // connections that count themselves here.
  bool stopping = false;
  size_t open = 0;
  size_t refusing = 0;
  size_t max_refusing = 0;
  std::map<asio::ip::address, size_t> per_peer;
  std::unordered_set<ServerConnection*> connections;

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  // Declared after the loop so that its threads, which hand answers to the
  // loop, are joined first.
  protocol::BlockingPool pool;
};

namespace {

// One accepted connection, driven by the event thread from its first byte to
// its close. It is owned by the operation it waits for; when none holds it
// any longer it closes its socket and gives its place under the caps back.
class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  enum class Kind { Counted, Refused };

  ServerConnection(HttpServer::Impl& server, tcp::socket socket, asio::ip::address peer, Kind kind)
      : server_(server), stream_(std::move(socket)), peer_(std::move(peer)), kind_(kind) {
    server_.connections.insert(this);
  }

  ~ServerConnection() {
    server_.connections.erase(this);
    if (kind_ == Kind::Refused) {
      --server_.refusing;
      return;
    }
    --server_.open;
    auto at = server_.per_peer.find(peer_);
    if (at != server_.per_peer.end() && --at->second == 0) server_.per_peer.erase(at);
  }

  void start() {
    if (kind_ == Kind::Refused) {
      HttpAnswer busy = text(503, "Service Unavailable: too many open connections");
      busy.headers.emplace_back("Retry-After", "1");
      return write(std::move(busy), true);
    }
    wait_for_request();
  }

  // When the server stops, a connection waiting for a request, or still
  // receiving one, ends at once; one whose request is being answered finishes it.
  void close_if_receiving() {
    if (!receiving_) return;
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  void wait_for_request() {
    if (server_.stopping) return;
    receiving_ = true;
    if (buffer_.size() > 0) return read_head();
    stream_.expires_after(server_.limits.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return;
                              self->buffer_.commit(n);
                              self->read_head();
                            });
  }

  // The head's deadline runs from its first byte, which is in the buffer.
  void read_head() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.max_head_bytes));
    // Judged once the head has passed the screen. (A limit of none would refuse every declared length.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(server_.limits.head_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return write(text(431, "Request Header Fields Too Large"), true);
    if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
      return write(text(400, "Bad Request"), true);
    if (ec) return;  // timed out, or the client went away

    const auto& request = parser_->get();
    head_.method = std::string(request.method_string());
    head_.target = std::string(request.target());
    head_.version = request.version() == 10 ? 10 : 11;
    head_.fields.clear();
    for (const auto& field : request)
      head_.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));

    // A body whose end two readers could place differently is refused outright.
    const size_t lengths = head_.count("Content-Length");
    const bool transfer_coded = head_.count("Transfer-Encoding") > 0;
    if (lengths > 1 || (lengths > 0 && transfer_coded) || (transfer_coded && !parser_->chunked()))
      return write(text(400, "Bad Request: ambiguous request body framing"), true);

    if (auto refused = server_.handler.screen(head_)) return write(std::move(*refused), true);

    const auto declared = parser_->content_length();
    if (declared && *declared > server_.limits.max_body_bytes) return refuse_payload();
    if (auto expect = head_.first("Expect"); expect && iequal(*expect, "100-continue"))
      return send_continue();
    read_body();
  }

  void send_continue() {
    interim_ = {};
    interim_.version(11);
    interim_.result(bhttp::status::continue_);
    stream_.expires_after(server_.limits.write_timeout);
    bhttp::async_write(stream_, interim_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) self->read_body();
    });
  }

  void read_body() {
    if (parser_->is_done()) {
      // A POST without a length or chunks sends its body up to the end of the connection.
      if (head_.method == "POST" && !parser_->content_length() && !parser_->chunked()) return read_to_end();
      return dispatch(std::string(), !parser_->keep_alive());
    }
    parser_->body_limit(server_.limits.max_body_bytes);
    stream_.expires_after(server_.limits.body_timeout);
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == bhttp::error::body_limit) return self->refuse_payload();
      if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return;
      if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category())
        return self->write(text(400, "Bad Request"), true);
      if (ec) return;
      self->dispatch(std::move(self->parser_->get().body()), !self->parser_->keep_alive());
    });
  }

  void read_to_end() {
    const auto pending = buffer_.data();
    to_end_.append(static_cast<const char*>(pending.data()), pending.size());
    buffer_.clear();
    if (to_end_.size() > server_.limits.max_body_bytes) return refuse_payload();
    stream_.expires_after(server_.limits.body_timeout);
    read_more_to_end();
  }

  void read_more_to_end() {
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec == asio::error::eof)
                                return self->dispatch(std::move(self->to_end_), true);
                              if (ec) return;
                              self->buffer_.commit(n);
                              const auto data = self->buffer_.data();
                              self->to_end_.append(static_cast<const char*>(data.data()), data.size());
                              self->buffer_.clear();
                              if (self->to_end_.size() > self->server_.limits.max_body_bytes)
                                return self->refuse_payload();
                              self->read_more_to_end();
                            });
  }

  // The body limit's answer. The rest of the body is never read, so the connection ends with it.
  void refuse_payload() {
    write(text(413, fmt::format("Payload Too Large: request body exceeds {} bytes",
                                server_.limits.max_body_bytes)),
          true);
  }

  // The complete request goes to a handler thread; nothing of the connection
  // runs meanwhile, and its answer comes back to the event thread.
  void dispatch(std::string body, bool close_after) {
    receiving_ = false;
    stream_.expires_never();
    auto keep_running = asio::make_work_guard(server_.io);
    auto job = [self = shared_from_this(), body = std::move(body), close_after,
                keep_running = std::move(keep_running)]() mutable {
      HttpAnswer answer = self->server_.handler.answer(self->head_, std::move(body));
      auto executor = self->stream_.get_executor();
      // The event thread takes the last reference, so the connection ends there.
      asio::post(executor, [self = std::move(self), answer = std::move(answer), close_after]() mutable {
        self->write(std::move(answer), close_after || self->server_.stopping);
      });
      keep_running.reset();
    };
    if (core::Status submitted = server_.pool.submit(std::move(job)); !submitted)
      write(text(503, "Service Unavailable"), true);
  }

  void write(HttpAnswer answer, bool close) {
    receiving_ = false;
    response_ = {};
    response_.version(head_.version);
    response_.result(static_cast<unsigned>(answer.status));
    std::string_view content_type = "text/plain; charset=utf-8";
    for (const auto& [name, value] : answer.headers) {
      if (iequal(name, "Content-Type")) {
        content_type = value;
      } else {
        response_.set(name, value);
      }
    }
    if (!answer.body.empty()) {
      response_.set(bhttp::field::content_type, beast::string_view(content_type.data(), content_type.size()));
      response_.body() = std::move(answer.body);
    }
    response_.keep_alive(!close);
    response_.prepare_payload();
    stream_.expires_after(server_.limits.write_timeout);
    bhttp::async_write(stream_, response_, [self = shared_from_this(), close](beast::error_code ec, size_t) {
      self->response_ = {};
      if (ec) return;
      if (close) return self->linger();
      self->parser_.reset();
      self->head_ = {};
      self->wait_for_request();
    });
  }

  // Sends the end of the answer, then reads and drops what the client still
  // sends for a short while before the socket closes.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLinger);
    drain();
  }

  void drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (!ec) self->drain();
                            });
  }

  HttpServer::Impl& server_;
  beast::tcp_stream stream_;
  asio::ip::address peer_;
  Kind kind_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  HttpHead head_;
  std::string to_end_;
  bool receiving_ = false;  // between requests or inside one not yet read in full
  bhttp::response<bhttp::empty_body> interim_;
  bhttp::response<bhttp::string_body> response_;
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec.value() == ENFILE) {
      // The waiting connections stay in the backlog until descriptors are free.
      accept_retry.expires_after(kAcceptRetry);
      accept_retry.async_wait([this](beast::error_code waited) {
        if (!waited && !stopping) accept();
      });
      return;
    }
    if (!ec) on_accepted(std::move(socket));
    accept();
  });
}

void HttpServer::Impl::on_accepted(tcp::socket socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;
  socket.set_option(tcp::no_delay(true), ec);
  size_t& from_peer = per_peer[peer.address()];
  if (open >= limits.max_connections || from_peer >= limits.max_connections_per_peer) {
    if (from_peer == 0) per_peer.erase(peer.address());
    if (refusing >= max_refusing) return;  // the socket closes without an answer
    ++refusing;
    std::make_shared<ServerConnection>(*this, std::move(socket), peer.address(),
                                       ServerConnection::Kind::Refused)
        ->start();
    return;
  }
  ++open;
  ++from_peer;
  std::make_shared<ServerConnection>(*this, std::move(socket), peer.address(),
                                     ServerConnection::Kind::Counted)
      ->start();
}

void HttpServer::Impl::begin_stop() {
  if (stopping) return;
  stopping = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  for (ServerConnection* connection : std::vector<ServerConnection*>(connections.begin(), connections.end()))
    connection->close_if_receiving();
}

HttpServer::HttpServer(HttpLimits limits, HttpHandler handler)
    : impl_(std::make_unique<Impl>(limits, std::move(handler))) {}

HttpServer::~HttpServer() = default;

core::Result<int> HttpServer::bind(const std::string& address, int port) {
  beast::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) return core::fail(core::Error::io(fmt::format("{} (os error {})", ec.message(), EINVAL)));
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  auto failed = [&](const beast::error_code& error) {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    return core::fail(core::Error::io(fmt::format("{} (os error {})", error.message(), error.value())));
  };
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed(ec);
  // SO_REUSEADDR only: SO_REUSEPORT would let a second server bind the same
  // port silently and share its connections.
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ip.is_v6()) impl_->acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed(ec);
  const tcp::endpoint bound = impl_->acceptor.local_endpoint(ec);
  if (ec) return failed(ec);

  // Connections and the short-lived refusals over the cap share what the
  // descriptor limit leaves.
  const rlim_t descriptors = raise_descriptor_limit();
  const size_t budget =
      descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : kReservedDescriptors;
  impl_->limits.max_connections = std::min(impl_->limits.max_connections, budget * 3 / 4);
  impl_->max_refusing = budget - impl_->limits.max_connections;
  return static_cast<int>(bound.port());
}

core::Status HttpServer::serve() {
  if (impl_->stop_requested) return {};
  if (!impl_->acceptor.is_open()) return core::fail(core::Error::io("the HTTP server is not bound"));
  impl_->accept();
  impl_->io.run();
  return {};
}

void HttpServer::stop() {
  impl_->stop_requested = true;
  asio::post(impl_->io, [impl = impl_.get()] { impl->begin_stop(); });
}

}  // namespace kiv::mcp::http
