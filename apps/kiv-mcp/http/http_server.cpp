#include "kiv-mcp/http/http_server.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <strings.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <unordered_set>

#include "kiv-mcp/hub/fair_queue.hpp"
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
// What the server holds once it has held less for this long after a burst is
// given back to the system: the allocator keeps the small blocks a body grows
// through, and the buffers of closed connections, in its arenas otherwise.
constexpr auto kTrimDelay = std::chrono::milliseconds(1000);
// Bursts of less than this are left to the allocator.
constexpr size_t kTrimFloor = 4 * 1048576;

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
using Listed = std::list<ServerConnection*>;

// A connection's place in one list, left in O(1).
class Listing {
 public:
  void enter(Listed& list, ServerConnection* connection) {
    leave();
    list_ = &list;
    at_ = list.insert(list.end(), connection);
  }
  void leave() {
    if (!list_) return;
    list_->erase(at_);
    list_ = nullptr;
  }
  bool listed() const { return list_ != nullptr; }

 private:
  Listed* list_ = nullptr;
  Listed::iterator at_;
};

// The connections of one client within a scope, and those of them still
// receiving (waiting for a request or reading one), which may give way.
struct ClientConnections {
  size_t count = 0;
  Listed receiving;  // oldest first
};

// The counted connections of a scope: one peer address, or the whole server.
struct Scope {
  size_t open = 0;
  Listed unscreened[kStages];
  std::map<std::string, ClientConnections, std::less<>> clients;
};

// What one client holds of the server's memory. The entry and its lists are
// the event thread's; its two counts are read and changed under the
// server's `shares`, since handler threads take from them too, each through
// the entry of the request it answers, which is kept while any is.
struct ClientBytes {
  size_t body = 0;
  size_t answer = 0;
  size_t rooms = 0;                              // requests handed on and not yet answered
  std::unordered_set<ServerConnection*> bodies;  // still arriving
  Listed answers;                                // ready, or being written, oldest first

  bool empty() const { return rooms == 0 && body == 0 && answer == 0 && bodies.empty() && answers.empty(); }
};

// The refusal of a body's growth past its budgets, told apart from the parser's errors.
const beast::error_code kBudgetRefused =
    boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);

// A request body held in memory whole, whose storage grows only as its bytes
// arrive, each growth first granted by the server's budgets.
struct CountedBody {
  struct value_type {
    std::string bytes;
    // Asked before the storage grows by that many bytes; false refuses the growth.
    std::function<bool(size_t)> grant;
    size_t ceiling = 0;  // the declared length, or the limit
  };

  static std::uint64_t size(const value_type& body) { return body.bytes.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class Buffers>
    size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      std::string& bytes = body_.bytes;
      const size_t n = beast::buffer_bytes(buffers);
      if (bytes.size() + n > bytes.capacity()) {
        // Doubling, up to the ceiling; a fresh string is given exactly what it reserves.
        const size_t doubled = std::max<size_t>(2 * bytes.capacity(), 4096);
        const size_t want = std::max(bytes.size() + n, std::min(doubled, body_.ceiling));
        if (!body_.grant || !body_.grant(want - bytes.capacity())) {
          ec = kBudgetRefused;
          return 0;
        }
        std::string grown;
        grown.reserve(want);
        grown.append(bytes);
        bytes.swap(grown);
      }
      for (const auto piece : beast::buffers_range_ref(buffers))
        bytes.append(static_cast<const char*>(piece.data()), piece.size());
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = bhttp::request_parser<CountedBody>;

}  // namespace

struct HttpServer::Impl {
  Impl(HttpLimits l, HttpHandler h)
      : limits(l),
        handler(std::move(h)),
        handlers(hub::FairQueue::Limits{.ready = std::numeric_limits<size_t>::max(),
                                        .behind = 0,
                                        .runners = l.handler_threads,
                                        .runners_per_client = l.handler_threads_per_client,
                                        .share = hub::FairQueue::Share::Calls}),
        pool(l.handler_threads) {}
  // The connections the loop still owns end with it, after the timers: they give nothing back then.
  ~Impl() { stopping = true; }

  void accept();
  void on_accepted(tcp::socket socket);
  void begin_stop();
  Scope& peer_scope(const asio::ip::address& peer) { return per_peer[peer]; }
  // The connection that gives way to a newcomer of `client` at the scope's cap, if any.
  ServerConnection* victim(const Scope& scope, std::string_view client) const;
  static bool has_victim(const Scope& scope);
  // The client holding the most of `held` among those with something `taken`
  // may give, other than `mine`; under `shares`.
  template <class Held, class Taken>
  ClientBytes* heaviest(const ClientBytes* mine, Held held, Taken taken);
  // `bytes` more of a client's share of answers or bodies and of the
  // server's, when both can hold them; from any thread.
  bool take_answer(ClientBytes& mine, size_t bytes);
  // For a body, `own` of the client's bytes are the request's own: a client
  // that holds nothing else may pass its share with one request's, so that
  // a message its share cannot hold is read while it is the only one.
  bool take_body(ClientBytes& mine, size_t bytes, size_t own);
  void give(ClientBytes& mine, size_t answer, size_t body);
  // What the most a request's answer room could grow by now.
  size_t answer_room_left(const ClientBytes& mine);
  // Hands the handler jobs the queue lets start to the pool.
  void start_handlers(hub::FairQueue::Steps steps);
  // What the server holds for its connections, their bodies and answers.
  size_t held() {
    std::lock_guard counted(shares);
    return body_bytes + answer_bytes + connections.size() * kReadChunk;
  }
  void note_held() { held_peak = std::max(held_peak, held()); }
  // Something was given back: once the server holds half its peak or less for
  // a moment, the allocator's free memory goes back to the system.
  void note_given_back();

  HttpLimits limits;
  HttpHandler handler;
  std::atomic<bool> stop_requested{false};

  // Event thread only; declared before the loop, whose handlers own the
  // connections that count themselves here.
  bool stopping = false;
  // Connections beyond the caps, on probation or being refused; they share
  // what the descriptor limit leaves, and probation takes at most half of it.
  size_t overflow = 0;
  size_t max_overflow = 0;
  size_t probation = 0;
  Scope all;
  std::map<asio::ip::address, Scope> per_peer;
  std::unordered_set<ServerConnection*> connections;
  // Guards the byte counts below and those of each client's entry.
  std::mutex shares;
  size_t body_bytes = 0;
  size_t answer_bytes = 0;
  std::map<std::string, ClientBytes, std::less<>> client_bytes;
  size_t held_peak = 0;  // since memory was last given back
  bool trim_pending = false;

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  asio::steady_timer trim{io};
  hub::FairQueue handlers;
  // Declared after the loop so that its threads, which hand answers to the
  // loop, are joined first.
  protocol::BlockingPool pool;
};

namespace {

// The shares one request takes on its handler thread, from its client's
// entry (kept while the request runs); its connection gives them back.
class Room final : public RequestRoom {
 public:
  Room(HttpServer::Impl& server, ClientBytes& mine, size_t first, size_t body)
      : server_(server), mine_(mine), first_(first), answer_(first), received_(body) {}

  bool reserve(size_t bytes) override {
    if (bytes <= answer_) return true;
    if (!server_.take_answer(mine_, bytes - answer_)) return false;
    answer_ = bytes;
    return true;
  }
  size_t bound() const override { return answer_ + server_.answer_room_left(mine_); }
  bool take_body(size_t bytes) override {
    if (!server_.take_body(mine_, bytes, received_ + body_)) return false;
    body_ += bytes;
    return true;
  }

  size_t answer_first() const { return first_; }
  size_t answer_taken() const { return answer_; }
  size_t body_taken() const { return body_; }

 private:
  HttpServer::Impl& server_;
  ClientBytes& mine_;
  const size_t first_;
  size_t answer_;
  const size_t received_;  // the body as it arrived, counted by its connection
  size_t body_ = 0;
};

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
    server_.note_held();
    switch (place_) {
      case Place::Counted:
        count();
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
    server_.note_given_back();
  }

  void start() {
    if (place_ == Place::Refused) return write(busy("too many open connections"), true);
    if (place_ == Place::Probation) start_probation();
    wait_for_request(server_.limits.silent_timeout);
  }

  // When the server stops, a connection waiting for a request, or still
  // receiving one, ends at once; one whose request is being answered finishes it.
  void close_if_receiving() {
    if (!receiving_) return;
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  // Ends the connection at once to make room for another.
  void evict() {
    release();
    evicted_ = true;
    if (hold_) hold_->cancel();
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  // Gives its place to a newcomer: a connection whose answer is held back is
  // answered at once and then closed, any other ends at once.
  void give_way() {
    if (!hold_ || place_ != Place::Counted) return evict();
    leave_place();
    // Until it closes it is one more over the caps.
    place_ = Place::Refused;
    ++server_.overflow;
    closing_ = true;
    hold_->cancel();  // its handler writes the answer
  }

  // Gives up a body still arriving to make room for another client's: it is
  // answered 503 once its pending read returns.
  void give_way_with_body() {
    release_body();
    parser_.reset();
    refuse_while_reading(busy("too many request bodies in flight"));
  }

  size_t body_reserved() const { return reserved_; }
  std::chrono::steady_clock::time_point opened() const { return opened_; }

 private:
  Scope& peer_scope() { return server_.peer_scope(peer_); }

  void count() {
    ++server_.all.open;
    ++peer_scope().open;
  }

  void uncount() {
    --server_.all.open;
    auto at = server_.per_peer.find(peer_);
    if (at != server_.per_peer.end() && --at->second.open == 0) server_.per_peer.erase(at);
  }

  // The client whose connection this is from its last screened head on. Its
  // bytes stay that client's when the connection gives its place up.
  void attribute(const std::string& client) {
    if (client_ == client && attributed_) return;
    unattribute();
    client_ = client;
    attributed_ = true;
    ++server_.all.clients[client].count;
    ++peer_scope().clients[client].count;
  }

  void unattribute() {
    unlist();
    if (!attributed_) return;
    for (Scope* scope : {&server_.all, &peer_scope()}) {
      auto at = scope->clients.find(*client_);
      if (at != scope->clients.end() && --at->second.count == 0) scope->clients.erase(at);
    }
    attributed_ = false;
  }

  // A counted connection that is receiving is listed where it may give way:
  // among the unscreened, or among its client's connections still receiving.
  void list_receiving(Stage stage) {
    unlist();
    if (place_ != Place::Counted) return;
    if (client_) {
      in_all_.enter(server_.all.clients.at(*client_).receiving, this);
      in_peer_.enter(peer_scope().clients.at(*client_).receiving, this);
    } else {
      in_all_.enter(server_.all.unscreened[stage], this);
      in_peer_.enter(peer_scope().unscreened[stage], this);
    }
    stage_ = stage;
  }

  void unlist() {
    in_all_.leave();
    in_peer_.leave();
  }

  // While its answer is held back, a connection may give way to a newcomer
  // as one still receiving does.
  void list_takeable() {
    unlist();
    if (place_ != Place::Counted || !attributed_) return;
    in_all_.enter(server_.all.clients.at(*client_).receiving, this);
    in_peer_.enter(peer_scope().clients.at(*client_).receiving, this);
  }

  void mark_sending() {
    if (!client_ && stage_ == kSilent && in_all_.listed()) list_receiving(kSending);
  }

  void release() {
    if (released_) return;
    released_ = true;
    release_body();
    release_answer();
    leave_place();
  }

  // Its place: among the counted connections, on probation, or over the caps.
  void leave_place() {
    switch (place_) {
      case Place::Counted:
        unattribute();
        uncount();
        break;
      case Place::Probation:
        --server_.probation;
        --server_.overflow;
        break;
      case Place::Refused:
        --server_.overflow;
        break;
    }
  }

  // A place for a connection on probation whose head showed `client`, taken
  // from the connections that give way while a cap is reached.
  bool claim(const std::string& client) {
    for (;;) {
      const auto peer = server_.per_peer.find(peer_);
      const bool peer_full =
          peer != server_.per_peer.end() && peer->second.open >= server_.limits.max_connections_per_peer;
      const bool all_full = server_.all.open >= server_.limits.max_connections;
      if (!peer_full && !all_full) break;
      ServerConnection* victim = server_.victim(peer_full ? peer->second : server_.all, client);
      if (!victim) return false;
      victim->give_way();
    }
    --server_.probation;
    --server_.overflow;
    place_ = Place::Counted;
    probation_->cancel();
    count();
    return true;
  }

  // At its client's cap, the client's oldest connection still receiving gives way.
  bool within_client_cap(const std::string& client) {
    auto mine = server_.all.clients.find(client);
    if (mine == server_.all.clients.end()) return true;
    const size_t others = mine->second.count - (attributed_ && client_ == client ? 1 : 0);
    if (others < server_.limits.max_connections_per_client) return true;
    if (mine->second.receiving.empty()) return false;
    mine->second.receiving.front()->give_way();
    return true;
  }

  ClientBytes& my_bytes() { return server_.client_bytes[*client_]; }

  // Counts `bytes` more of this connection's body, making room as the
  // budgets allow; false refuses them.
  bool charge_body(size_t bytes) {
    ClientBytes& mine = my_bytes();
    for (;;) {
      ServerConnection* largest = nullptr;
      {
        std::lock_guard counted(server_.shares);
        if (mine.body + bytes > server_.limits.max_body_bytes_per_client) return false;
        if (server_.body_bytes + bytes <= server_.limits.max_body_bytes_in_flight) {
          server_.body_bytes += bytes;
          mine.body += bytes;
          break;
        }
        ClientBytes* heaviest = server_.heaviest(
            &mine, [](const ClientBytes& c) { return c.body; },
            [](const ClientBytes& c) { return !c.bodies.empty(); });
        if (!heaviest || heaviest->body <= mine.body + bytes) return false;
        largest = *std::max_element(heaviest->bodies.begin(), heaviest->bodies.end(),
                                    [](const ServerConnection* a, const ServerConnection* b) {
                                      return a->body_reserved() < b->body_reserved();
                                    });
      }
      largest->give_way_with_body();
    }
    reserved_ += bytes;
    mine.bodies.insert(this);
    server_.note_held();
    return true;
  }

  // Gives back what a client's entry no longer holds, and the entry once it holds nothing.
  void forget_if_empty(std::map<std::string, ClientBytes, std::less<>>::iterator at) {
    bool empty = false;
    {
      std::lock_guard counted(server_.shares);
      empty = at->second.empty();
    }
    if (empty) server_.client_bytes.erase(at);
    server_.note_given_back();
  }

  void release_body() {
    if (!client_) return;
    auto at = server_.client_bytes.find(*client_);
    if (at == server_.client_bytes.end()) return;
    at->second.bodies.erase(this);
    {
      std::lock_guard counted(server_.shares);
      server_.body_bytes -= reserved_;
      at->second.body -= reserved_;
    }
    reserved_ = 0;
    forget_if_empty(at);
  }

  // Takes the room every request's answer has from the moment it is handed
  // on: past the overall budget, the client holding the most loses its
  // oldest answer ready or being written, when it holds more.
  bool room_for_answer() {
    ClientBytes& mine = my_bytes();
    const size_t first = server_.limits.answer_bytes_at_dispatch;
    for (;;) {
      ServerConnection* oldest = nullptr;
      {
        std::lock_guard counted(server_.shares);
        if (mine.answer + first > server_.limits.max_answer_bytes_per_client) return false;
        if (server_.answer_bytes + first <= server_.limits.max_answer_bytes_in_flight) {
          server_.answer_bytes += first;
          mine.answer += first;
          answer_held_ = first;
          return true;
        }
        ClientBytes* heaviest = server_.heaviest(
            &mine, [](const ClientBytes& c) { return c.answer; },
            [](const ClientBytes& c) { return !c.answers.empty(); });
        if (!heaviest || heaviest->answer <= mine.answer) return false;
        oldest = heaviest->answers.front();
      }
      oldest->evict();
    }
  }

  // The answer is ready: it holds its own size from now on, what it took
  // beyond that goes back, and it may be taken from its client under the
  // overall budget.
  void settle_answer(size_t bytes) {
    if (!client_) return;
    ClientBytes& mine = my_bytes();
    {
      std::lock_guard counted(server_.shares);
      // An answer built past its room (a refusal's few bytes) is counted all the same.
      server_.answer_bytes = server_.answer_bytes - answer_held_ + bytes;
      mine.answer = mine.answer - answer_held_ + bytes;
    }
    answer_held_ = bytes;
    if (bytes > 0 && !in_answers_.listed()) in_answers_.enter(mine.answers, this);
    server_.note_held();
  }

  void release_answer() {
    in_answers_.leave();
    if (!client_ || answer_held_ == 0) return;
    auto at = server_.client_bytes.find(*client_);
    {
      std::lock_guard counted(server_.shares);
      server_.answer_bytes -= answer_held_;
      at->second.answer -= answer_held_;
    }
    answer_held_ = 0;
    forget_if_empty(at);
  }

  // On probation the one deadline is the probation's own.
  void expires_after(std::chrono::milliseconds timeout) {
    if (place_ == Place::Probation) return stream_.expires_never();
    stream_.expires_after(timeout);
  }

  // A connection on probation whose head has not passed within the silent
  // time is answered 503 and closed.
  void start_probation() {
    probation_.emplace(stream_.get_executor());
    probation_->expires_after(server_.limits.silent_timeout);
    probation_->async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->place_ != Place::Probation || !self->receiving_) return;
      self->refuse_while_reading(busy("too many open connections"));
    });
  }

  // Ends the read under way with this answer.
  void refuse_while_reading(HttpAnswer answer) {
    refusal_ = std::move(answer);
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }

  // Writes the answer a read was ended for, if any.
  bool answer_refusal() {
    if (!refusal_) return false;
    HttpAnswer answer = std::move(*refusal_);
    refusal_.reset();
    write(std::move(answer), true);
    return true;
  }

  void wait_for_request(std::chrono::milliseconds timeout) {
    if (server_.stopping) return;
    receiving_ = true;
    list_receiving(kSilent);
    if (buffer_.size() > 0) return read_head();
    buffer_.shrink_to_fit();
    expires_after(timeout);
    stream_.async_read_some(buffer_.prepare(kWaitRead),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (self->evicted_ || self->answer_refusal()) return;
                              if (ec) return;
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
    chunk_bytes_ = 0;
    parser_->on_chunk_header(on_chunk_header_);
    expires_after(server_.limits.head_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    if (evicted_ || answer_refusal()) return;
    if (ec == bhttp::error::header_limit) return write(text(431, "Request Header Fields Too Large"), true);
    if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
      return write(text(400, "Bad Request"), true);
    if (ec) return;  // timed out, or the client went away
    // While its own head is judged, a connection is no one's to take.
    unlist();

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
    if (place_ == Place::Probation && !claim(*screened))
      return write(busy("too many open connections"), true);
    if (!within_client_cap(*screened)) return write(busy("too many open connections"), true);
    attribute(*screened);

    const auto declared = parser_->content_length();
    if (declared && *declared > server_.limits.max_body_bytes) return refuse_payload();
    CountedBody::value_type& body = parser_->get().body();
    body.grant = [this](size_t bytes) { return charge_body(bytes); };
    body.ceiling = declared ? static_cast<size_t>(*declared) : server_.limits.max_body_bytes;
    // A client without `Expect` support (HTTP/1.0) is sent no interim answer.
    if (auto expect = head_.first("Expect");
        expect && head_.version == 11 && iequal(*expect, "100-continue") && !parser_->is_done())
      return send_continue();
    read_body();
  }

  void send_continue() {
    interim_ = {};
    interim_.version(11);
    interim_.result(bhttp::status::continue_);
    stream_.expires_after(server_.limits.write_timeout);
    bhttp::async_write(stream_, interim_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec && !self->evicted_) self->read_body();
    });
  }

  // A request with neither a length nor chunks has no body. While it
  // arrives the body may be taken to make room for another client's.
  void read_body() {
    if (parser_->is_done()) return dispatch(std::string(), !parser_->keep_alive());
    list_receiving(kSending);
    parser_->body_limit(server_.limits.max_body_bytes);
    parser_->eager(true);
    stream_.expires_after(server_.limits.body_timeout);
    parse_body();
  }

  // Parses what is buffered, then reads more, until the body is in.
  void parse_body() {
    while (buffer_.size() > 0) {
      beast::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec == bhttp::error::body_limit) return refuse_payload();
      if (ec == kBudgetRefused) return write(busy("too many request bodies in flight"), true);
      if (ec) return write(text(400, "Bad Request"), true);
      if (parser_->is_done()) return dispatch(std::move(parser_->get().body().bytes), !parser_->keep_alive());
      if (used == 0) break;
    }
    // A chunk-size or trailer line ended by a bare line feed would wait for an end it never gets.
    if (bare_line_feed()) return write(text(400, "Bad Request"), true);
    if (buffer_.size() >= buffer_.max_size()) return write(text(400, "Bad Request"), true);
    const size_t room = std::min(kReadChunk, buffer_.max_size() - buffer_.size());
    stream_.async_read_some(buffer_.prepare(room),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (self->evicted_ || self->answer_refusal()) return;
                              if (ec) return;  // timed out, or the client went away mid-body
                              self->buffer_.commit(n);
                              self->parse_body();
                            });
  }

  // Whether the parser stands at a chunk-size line or the trailer (every
  // chunk it announced is in) and a line in the buffer ends with a bare line feed.
  bool bare_line_feed() const {
    if (!parser_->chunked() || parser_->get().body().bytes.size() != chunk_bytes_) return false;
    const auto data = buffer_.cdata();
    const char* bytes = static_cast<const char*>(data.data());
    for (size_t i = 0; i < data.size(); ++i)
      if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) return true;
    return false;
  }

  // The body limit's answer. The rest of the body is never read, so the connection ends with it.
  void refuse_payload() {
    write(text(413, fmt::format("Payload Too Large: request body exceeds {} bytes",
                                server_.limits.max_body_bytes)),
          true);
  }

  // The complete request goes to a handler thread once its client's turn
  // comes; nothing of the connection runs meanwhile, and its answer comes
  // back to the event thread. Its body counts until the answer is written,
  // and its answer from now on: the handler takes more room as it grows.
  void dispatch(std::string body, bool close_after) {
    receiving_ = false;
    unlist();
    my_bytes().bodies.erase(this);
    stream_.expires_never();
    if (!room_for_answer()) return write(busy("too many answers being written"), close_after);
    ClientBytes& mine = my_bytes();
    ++mine.rooms;
    auto room = std::make_shared<Room>(server_, mine, answer_held_, reserved_);
    auto keep_running = asio::make_work_guard(server_.io);
    auto job = [self = shared_from_this(), body = std::move(body), close_after, room,
                keep_running =
                    std::move(keep_running)](std::optional<hub::FairQueue::Ticket> ticket) mutable {
      HttpAnswer answer = ticket ? self->server_.handler.answer(self->head_, std::move(body), *room)
                                 : text(503, "Service Unavailable");
      if (ticket) self->server_.start_handlers(self->server_.handlers.finish(*ticket));
      auto executor = self->stream_.get_executor();
      // The event thread takes the last reference, so the connection ends there.
      asio::post(executor,
                 [self = std::move(self), answer = std::move(answer), room = std::move(room),
                  close_after]() mutable { self->answered(std::move(answer), *room, close_after); });
      keep_running.reset();
    };
    server_.start_handlers(
        server_.handlers.admit(*client_, nullptr, hub::FairQueue::Turn::None, std::move(job)));
  }

  // On the event thread: what the handler took is this connection's to give back.
  void answered(HttpAnswer answer, const Room& room, bool close_after) {
    ClientBytes& mine = my_bytes();
    --mine.rooms;
    if (released_) {
      // Its place and bytes went back while it ran; what the handler took beyond them goes too.
      server_.give(mine, room.answer_taken() - room.answer_first(), room.body_taken());
      forget_if_empty(server_.client_bytes.find(*client_));
      return;
    }
    answer_held_ = room.answer_taken();
    reserved_ += room.body_taken();
    settle_answer(answer.body.size());
    write_after_hold(std::move(answer), close_after);
  }

  // An answer held back is written when its time is up, or at once when the
  // server stops or a newcomer takes its place. Meanwhile it may be taken.
  void write_after_hold(HttpAnswer answer, bool close) {
    if (answer.hold.count() <= 0 || server_.stopping)
      return write(std::move(answer), close || server_.stopping);
    hold_.emplace(stream_.get_executor());
    hold_->expires_after(answer.hold);
    answer.hold = {};
    list_takeable();
    hold_->async_wait(
        [self = shared_from_this(), answer = std::move(answer), close](beast::error_code) mutable {
          self->hold_.reset();
          if (self->evicted_) return;
          self->write(std::move(answer), close || self->closing_ || self->server_.stopping);
        });
  }

  void write(HttpAnswer answer, bool close) {
    receiving_ = false;
    unlist();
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
    settle_answer(response_.body().size());
    stream_.expires_after(server_.limits.write_timeout);
    bhttp::async_write(stream_, response_, [self = shared_from_this(), close](beast::error_code ec, size_t) {
      if (self->evicted_) return;
      self->release_answer();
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
  const std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  HttpHead head_;
  std::optional<std::string> client_;  // of the last head that passed the screen; its bytes are that client's
  bool attributed_ = false;            // counted among `client_`'s connections
  bool receiving_ = false;             // between requests or inside one not yet read in full
  bool closing_ = false;               // its place given up, it closes after its answer
  bool released_ = false;              // its place and bytes given back
  bool evicted_ = false;
  Listing in_all_;   // among the server's unscreened, or its client's connections still receiving
  Listing in_peer_;  // the same within its peer address
  Listing in_answers_;
  Stage stage_ = kSilent;
  std::optional<asio::steady_timer> probation_;  // its deadline, while on probation
  std::optional<asio::steady_timer> hold_;       // while its answer is held back
  size_t reserved_ = 0;                          // body bytes, from `client_`'s budget
  size_t answer_held_ = 0;                       // answer bytes, from the same client's, once handed on
  uint64_t chunk_bytes_ = 0;                     // the sizes of the chunks announced so far
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> on_chunk_header_ =
      [this](std::uint64_t size, beast::string_view, beast::error_code& ec) {
        ec = {};
        chunk_bytes_ += size;
      };
  std::optional<HttpAnswer> refusal_;  // the answer of a read ended to refuse it
  bhttp::response<bhttp::empty_body> interim_;
  bhttp::response<bhttp::string_body> response_;
};

}  // namespace

ServerConnection* HttpServer::Impl::victim(const Scope& scope, std::string_view client) const {
  // A connection that has shown no token yet is taken first once it has had
  // time to send its head, and last while it is new.
  const auto settled =
      std::chrono::steady_clock::now() - limits.settle_time.value_or(limits.silent_timeout / 4);
  for (size_t stage = 0; stage < kStages; ++stage)
    if (!scope.unscreened[stage].empty() && scope.unscreened[stage].front()->opened() <= settled)
      return scope.unscreened[stage].front();
  const ClientConnections* heaviest = nullptr;
  for (const auto& [name, held] : scope.clients)
    if (!held.receiving.empty() && (!heaviest || held.count > heaviest->count)) heaviest = &held;
  const auto mine = scope.clients.find(client);
  const size_t holding = mine == scope.clients.end() ? 0 : mine->second.count;
  if (heaviest && heaviest->count > holding + 1) return heaviest->receiving.front();
  if (mine != scope.clients.end() && !mine->second.receiving.empty()) return mine->second.receiving.front();
  for (size_t stage = 0; stage < kStages; ++stage)
    if (!scope.unscreened[stage].empty()) return scope.unscreened[stage].front();
  return nullptr;
}

bool HttpServer::Impl::has_victim(const Scope& scope) {
  for (size_t stage = 0; stage < kStages; ++stage)
    if (!scope.unscreened[stage].empty()) return true;
  return std::any_of(scope.clients.begin(), scope.clients.end(),
                     [](const auto& held) { return !held.second.receiving.empty(); });
}

template <class Held, class Taken>
ClientBytes* HttpServer::Impl::heaviest(const ClientBytes* mine, Held held, Taken taken) {
  ClientBytes* most = nullptr;
  for (auto& [name, bytes] : client_bytes)
    if (&bytes != mine && taken(bytes) && (!most || held(bytes) > held(*most))) most = &bytes;
  return most;
}

bool HttpServer::Impl::take_answer(ClientBytes& mine, size_t bytes) {
  std::lock_guard counted(shares);
  if (mine.answer + bytes > limits.max_answer_bytes_per_client ||
      answer_bytes + bytes > limits.max_answer_bytes_in_flight)
    return false;
  mine.answer += bytes;
  answer_bytes += bytes;
  return true;
}

bool HttpServer::Impl::take_body(ClientBytes& mine, size_t bytes, size_t own) {
  std::lock_guard counted(shares);
  const bool alone = mine.body == own;
  if ((!alone && mine.body + bytes > limits.max_body_bytes_per_client) ||
      body_bytes + bytes > limits.max_body_bytes_in_flight)
    return false;
  mine.body += bytes;
  body_bytes += bytes;
  return true;
}

void HttpServer::Impl::give(ClientBytes& mine, size_t answer, size_t body) {
  std::lock_guard counted(shares);
  mine.answer -= answer;
  answer_bytes -= answer;
  mine.body -= body;
  body_bytes -= body;
}

size_t HttpServer::Impl::answer_room_left(const ClientBytes& mine) {
  std::lock_guard counted(shares);
  auto left = [](size_t limit, size_t held) { return held < limit ? limit - held : 0; };
  return std::min(left(limits.max_answer_bytes_per_client, mine.answer),
                  left(limits.max_answer_bytes_in_flight, answer_bytes));
}

void HttpServer::Impl::start_handlers(hub::FairQueue::Steps steps) {
  for (auto& [call, ticket] : steps.start) {
    auto shared = std::make_shared<hub::FairQueue::Call>(std::move(call));
    if (pool.submit([shared, ticket] { (*shared)(ticket); })) continue;
    // No thread could start: the request is answered 503 and its place goes back.
    (*shared)(std::nullopt);
    start_handlers(handlers.finish(ticket));
  }
}

void HttpServer::Impl::note_given_back() {
  if (trim_pending || stopping) return;
  trim_pending = true;
  trim.expires_after(kTrimDelay);
  trim.async_wait([this](beast::error_code ec) {
    trim_pending = false;
    if (ec || stopping) return;
    const size_t now = held();
    if (held_peak < kTrimFloor || 2 * now > held_peak) {
      // Still holding most of it: looked at again after the next release.
      return;
    }
    held_peak = now;
    // On a handler thread: a trim walks the arenas, which the event thread must not wait for.
    (void)pool.submit([] { ::malloc_trim(0); });
  });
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
  if (peer_full || all.open >= limits.max_connections) {
    if (overflow >= max_overflow) return;  // the socket closes without an answer
    const bool replaceable = has_victim(peer_full ? from_peer->second : all);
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
  trim.cancel();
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
