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
#include <list>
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
// The first read of a connection waiting for a request: small, since most of
// them wait long and many may.
constexpr size_t kWaitRead = 1024;
// Descriptors kept for everything but connections: the store, pipes, the listener.
constexpr rlim_t kReservedDescriptors = 128;

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim_coding_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

HttpAnswer text(int status, std::string body) {
  return HttpAnswer{status, std::move(body), {{"Content-Type", "text/plain; charset=utf-8"}}};
}

HttpAnswer busy(std::string_view why) {
  HttpAnswer answer = text(503, fmt::format("Service Unavailable: {}", why));
  answer.headers.emplace_back("Retry-After", "1");
  return answer;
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

// The scheme and authority of an absolute-form target (`http://host:port`),
// none for any other form.
std::optional<size_t> absolute_form_prefix(std::string_view target) {
  size_t scheme = 0;
  if (target.size() >= 7 && iequal(target.substr(0, 7), "http://")) scheme = 7;
  if (target.size() >= 8 && iequal(target.substr(0, 8), "https://")) scheme = 8;
  if (scheme == 0) return std::nullopt;
  return scheme;
}

// What the transfer codings of a request ask: the only coding read is
// chunked, and it must come last, once.
enum class Coding { None, Chunked, Ambiguous, Unknown };

Coding transfer_coding(const HttpHead& head) {
  std::vector<std::string_view> codings;
  bool present = false;
  for (const auto& [name, value] : head.fields) {
    if (!iequal(name, "Transfer-Encoding")) continue;
    present = true;
    std::string_view list(value);
    for (size_t at = 0; at <= list.size();) {
      const size_t comma = std::min(list.find(',', at), list.size());
      const std::string_view item = list.substr(at, comma - at);
      const std::string_view coding = trim_coding_blanks(item.substr(0, item.find(';')));
      if (!coding.empty()) codings.push_back(coding);
      at = comma + 1;
    }
  }
  if (!present) return Coding::None;
  if (codings.empty() || !iequal(codings.back(), "chunked")) return Coding::Ambiguous;
  codings.pop_back();
  for (std::string_view coding : codings)
    if (iequal(coding, "chunked")) return Coding::Ambiguous;
  return codings.empty() ? Coding::Chunked : Coding::Unknown;
}

}  // namespace

std::string_view HttpHead::path() const {
  std::string_view t(target);
  if (auto prefix = absolute_form_prefix(t)) {
    t.remove_prefix(*prefix);
    const size_t end = t.find_first_of("/?");
    if (end == std::string_view::npos || t[end] == '?') return "/";
    t.remove_prefix(end);
  }
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> HttpHead::host() const {
  std::string_view t(target);
  if (auto prefix = absolute_form_prefix(t)) {
    t.remove_prefix(*prefix);
    return t.substr(0, t.find_first_of("/?"));
  }
  return first("Host");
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

bool HttpHead::conflicting(std::string_view name) const {
  const auto value = first(name);
  return value && std::any_of(fields.begin(), fields.end(),
                              [&](const auto& f) { return iequal(f.first, name) && f.second != *value; });
}

namespace {
class ServerConnection;

// Counted connections whose head has not passed the screen, oldest first:
// those that have sent nothing, then those that have.
enum Stage : size_t { kSilent = 0, kSending = 1, kStages = 2 };
using Unscreened = std::list<ServerConnection*>;

struct Peer {
  size_t open = 0;
  Unscreened unscreened[kStages];
};
}  // namespace

struct HttpServer::Impl {
  Impl(HttpLimits l, HttpHandler h) : limits(l), handler(std::move(h)), pool(l.handler_threads) {}

  void accept();
  void on_accepted(tcp::socket socket);
  void begin_stop();
  // The oldest connection whose head has not passed the screen: from the peer
  // when given, else from any.
  ServerConnection* oldest_unscreened(const Peer* peer) const;

  HttpLimits limits;
  HttpHandler handler;
  std::atomic<bool> stop_requested{false};

  // Event thread only; declared before the loop, whose handlers own the
  // connections that count themselves here.
  bool stopping = false;
  size_t open = 0;
  // Connections beyond the caps, on probation or being refused; they share
  // what the descriptor limit leaves, and probation takes at most half of it.
  size_t overflow = 0;
  size_t max_overflow = 0;
  size_t probation = 0;
  std::map<asio::ip::address, Peer> per_peer;
  Unscreened unscreened[kStages];
  std::unordered_set<ServerConnection*> connections;
  size_t body_bytes = 0;
  std::map<std::string, size_t, std::less<>> client_body_bytes;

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
// any longer it closes its socket and gives its place back. A connection
// taken out to make room gives its place back at once.
class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  enum class Place { Counted, Probation, Refused };

  ServerConnection(HttpServer::Impl& server, tcp::socket socket, asio::ip::address peer, Place place)
      : server_(server),
        stream_(std::move(socket)),
        peer_(std::move(peer)),
        place_(place),
        buffer_(kReadChunk + server.limits.max_head_bytes) {
    server_.connections.insert(this);
    switch (place_) {
      case Place::Counted:
        count();
        enlist(kSilent);
        break;
      case Place::Probation:
        ++server_.overflow;
        ++server_.probation;
        break;
      case Place::Refused:
        ++server_.overflow;
        break;
    }
  }

  ~ServerConnection() {
    release();
    server_.connections.erase(this);
  }

  void start() {
    if (place_ == Place::Refused) return write(busy("too many open connections"), true);
    deadline_ = std::chrono::steady_clock::now() + server_.limits.silent_timeout;
    wait_for_request(server_.limits.silent_timeout);
  }

  // When the server stops, a connection waiting for a request, or still
  // receiving one, ends at once; one whose request is being answered finishes it.
  void close_if_receiving() {
    if (!receiving_) return;
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  // Ends a connection whose head has not passed the screen, to make room for
  // one whose head has.
  void evict() {
    release();
    evicted_ = true;
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  void count() {
    ++server_.open;
    ++server_.per_peer[peer_].open;
  }

  void enlist(Stage stage) {
    stage_ = stage;
    Unscreened& all = server_.unscreened[stage];
    Unscreened& from_peer = server_.per_peer[peer_].unscreened[stage];
    in_all_ = all.insert(all.end(), this);
    in_peer_ = from_peer.insert(from_peer.end(), this);
    listed_ = true;
  }

  void delist() {
    if (!listed_) return;
    listed_ = false;
    server_.unscreened[stage_].erase(in_all_);
    server_.per_peer[peer_].unscreened[stage_].erase(in_peer_);
  }

  void mark_sending() {
    if (!listed_ || stage_ != kSilent) return;
    delist();
    enlist(kSending);
  }

  void release() {
    if (released_) return;
    released_ = true;
    release_body();
    switch (place_) {
      case Place::Counted: {
        delist();
        --server_.open;
        auto at = server_.per_peer.find(peer_);
        if (at != server_.per_peer.end() && --at->second.open == 0) server_.per_peer.erase(at);
        break;
      }
      case Place::Probation:
        --server_.probation;
        --server_.overflow;
        break;
      case Place::Refused:
        --server_.overflow;
        break;
    }
  }

  size_t peer_open() const {
    const auto at = server_.per_peer.find(peer_);
    return at == server_.per_peer.end() ? 0 : at->second.open;
  }

  // A connection on probation whose head passed the screen takes a place
  // under the caps, the oldest unscreened one's if there is no free one.
  bool claim() {
    const bool peer_full = peer_open() >= server_.limits.max_connections_per_peer;
    const bool all_full = server_.open >= server_.limits.max_connections;
    if (peer_full || all_full) {
      ServerConnection* victim = server_.oldest_unscreened(peer_full ? &server_.per_peer.at(peer_) : nullptr);
      if (!victim) return false;
      victim->evict();
      if (peer_open() >= server_.limits.max_connections_per_peer ||
          server_.open >= server_.limits.max_connections)
        return false;
    }
    --server_.probation;
    --server_.overflow;
    place_ = Place::Counted;
    count();
    return true;
  }

  // Reserves the bytes a body may take from the budgets, overall and the client's.
  bool reserve_body(const std::string& client, size_t bytes) {
    if (bytes == 0) return true;
    auto [at, added] = server_.client_body_bytes.try_emplace(client, 0);
    if (server_.body_bytes + bytes > server_.limits.max_body_bytes_in_flight ||
        at->second + bytes > server_.limits.max_body_bytes_per_client) {
      if (at->second == 0) server_.client_body_bytes.erase(at);
      return false;
    }
    server_.body_bytes += bytes;
    at->second += bytes;
    reserved_ = bytes;
    client_ = client;
    return true;
  }

  void release_body() {
    if (reserved_ == 0) return;
    server_.body_bytes -= reserved_;
    auto at = server_.client_body_bytes.find(client_);
    if (at != server_.client_body_bytes.end() && (at->second -= reserved_) == 0)
      server_.client_body_bytes.erase(at);
    reserved_ = 0;
  }

  // On probation every deadline is the one set at the start.
  void expires_after(std::chrono::milliseconds timeout) {
    if (place_ == Place::Probation) return stream_.expires_at(deadline_);
    stream_.expires_after(timeout);
  }

  void wait_for_request(std::chrono::milliseconds timeout) {
    if (server_.stopping) return;
    receiving_ = true;
    if (buffer_.size() > 0) return read_head();
    buffer_.shrink_to_fit();
    expires_after(timeout);
    stream_.async_read_some(buffer_.prepare(kWaitRead),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec || self->evicted_) return;
                              self->buffer_.commit(n);
                              self->mark_sending();
                              self->read_head();
                            });
  }

  // The head's deadline runs from its first byte, which is in the buffer.
  void read_head() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.max_head_bytes));
    // Judged once the head has passed the screen. (A limit of none would refuse every declared length.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    expires_after(server_.limits.head_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    if (evicted_) return;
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
    const Coding coding = transfer_coding(head_);
    if (lengths > 1 || (lengths > 0 && coding != Coding::None) || coding == Coding::Ambiguous ||
        (coding == Coding::Chunked && !parser_->chunked()))
      return write(text(400, "Bad Request: ambiguous request body framing"), true);
    if (coding == Coding::Unknown)
      return write(text(501, "Not Implemented: unsupported transfer coding"), true);
    if (head_.count("Host") > 1) return write(text(400, "Bad Request: more than one Host header"), true);

    auto screened = server_.handler.screen(head_);
    if (!screened) return write(std::move(screened.error()), true);
    if (place_ == Place::Probation && !claim()) return write(busy("too many open connections"), true);
    delist();  // shown to be a client's: never taken out to make room

    const auto declared = parser_->content_length();
    if (declared && *declared > server_.limits.max_body_bytes) return refuse_payload();
    const size_t body_bytes =
        declared ? static_cast<size_t>(*declared) : (parser_->chunked() ? server_.limits.max_body_bytes : 0);
    if (!reserve_body(*screened, body_bytes)) return write(busy("too many request bodies in flight"), true);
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

  // A request with neither a length nor chunks has no body.
  void read_body() {
    if (parser_->is_done()) return dispatch(std::string(), !parser_->keep_alive());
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
    release_body();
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
      self->wait_for_request(self->server_.limits.idle_timeout);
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
  Place place_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  HttpHead head_;
  bool receiving_ = false;  // between requests or inside one not yet read in full
  bool released_ = false;   // its place and body bytes given back
  bool evicted_ = false;
  bool listed_ = false;  // among the unscreened, at `stage_`
  Stage stage_ = kSilent;
  Unscreened::iterator in_all_;
  Unscreened::iterator in_peer_;
  std::chrono::steady_clock::time_point deadline_;  // of a connection on probation
  size_t reserved_ = 0;                             // body bytes, from `client_`'s budget
  std::string client_;
  bhttp::response<bhttp::empty_body> interim_;
  bhttp::response<bhttp::string_body> response_;
};

}  // namespace

ServerConnection* HttpServer::Impl::oldest_unscreened(const Peer* peer) const {
  const Unscreened* lists = peer ? peer->unscreened : unscreened;
  for (size_t stage = 0; stage < kStages; ++stage)
    if (!lists[stage].empty()) return lists[stage].front();
  return nullptr;
}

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
  using Place = ServerConnection::Place;
  Place place = Place::Counted;
  const auto from_peer = per_peer.find(peer.address());
  const bool peer_full =
      from_peer != per_peer.end() && from_peer->second.open >= limits.max_connections_per_peer;
  if (peer_full || open >= limits.max_connections) {
    if (overflow >= max_overflow) return;  // the socket closes without an answer
    const bool replaceable = oldest_unscreened(peer_full ? &from_peer->second : nullptr) != nullptr;
    place = replaceable && probation < max_overflow / 2 ? Place::Probation : Place::Refused;
  }
  std::make_shared<ServerConnection>(*this, std::move(socket), peer.address(), place)->start();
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

  // Counted connections, and those over the caps (on probation or refused),
  // share what the descriptor limit leaves.
  const rlim_t descriptors = raise_descriptor_limit();
  const size_t budget =
      descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : kReservedDescriptors;
  impl_->limits.max_connections = std::min(impl_->limits.max_connections, budget * 3 / 4);
  impl_->max_overflow = budget - impl_->limits.max_connections;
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
