#include "kiv-mcp/http/http_connection.hpp"

#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::mcp::http {
namespace {

constexpr size_t kReadBufferBytes = 4096;
// The library refuses a longer header line itself; the scan keeps no more of one.
constexpr size_t kMaxHeadLineBytes = 8192 + 2;
// How long a connection ended with its request body unread drains the client's bytes.
constexpr int kLingerMs = 1000;
// How often an idle connection looks whether the server is stopping.
constexpr int kIdleSliceMs = 50;

thread_local bool* close_requested = nullptr;

// Waits for one event; false on timeout or error.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

void address_text(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

// The socket of one connection, buffered across its requests, which also
// notes the first `Origin` field of each request head as it passes.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, int read_timeout_ms, int write_timeout_ms)
      : sock_(sock), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

  bool is_readable() const override { return buffered() || wait_for(sock_, POLLIN, read_timeout_ms_); }
  bool is_writable() const override { return wait_for(sock_, POLLOUT, write_timeout_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (!buffered()) {
      if (!wait_for(sock_, POLLIN, read_timeout_ms_)) return -1;
      const ssize_t n = receive(buffer_, sizeof buffer_);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    if (scanning_)
      for (size_t i = 0; i < n; ++i) scan(ptr[i]);
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      address_text(addr, len, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      address_text(addr, len, ip, port);
  }
  socket_t socket() const override { return sock_; }

  bool buffered() const { return begin_ < end_; }

  // Starts the scan of a new request head.
  void begin_request() {
    scanning_ = true;
    request_line_ = true;
    line_.clear();
    line_too_long_ = false;
    origin_.reset();
  }

  // The value of the request's first `Origin` field, blanks around it removed; none without one.
  const std::optional<std::string>& first_origin() const { return origin_; }

 private:
  ssize_t receive(char* into, size_t size) {
    for (;;) {
      const ssize_t n = ::recv(sock_, into, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  // Lines are split as the library splits them: a line counts only when it
  // ends with CRLF, and an empty one ends the head.
  void scan(char byte) {
    if (line_.size() < kMaxHeadLineBytes) {
      line_ += byte;
    } else {
      line_too_long_ = true;
    }
    if (byte != '\n') return;
    const std::string_view line(line_);
    const bool crlf = !line_too_long_ && line.ends_with("\r\n");
    if (request_line_) {
      request_line_ = false;
    } else if (crlf && line.size() == 2) {
      scanning_ = false;
    } else if (crlf && !origin_) {
      const std::string_view field = line.substr(0, line.size() - 2);
      const size_t colon = field.find(':');
      if (colon == 6 && ::strncasecmp(field.data(), "Origin", 6) == 0)
        origin_ = std::string(trim_blanks(field.substr(colon + 1)));
    }
    line_.clear();
    line_too_long_ = false;
  }

  socket_t sock_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  char buffer_[kReadBufferBytes];
  size_t begin_ = 0;
  size_t end_ = 0;
  bool scanning_ = false;
  bool request_line_ = false;
  std::string line_;
  bool line_too_long_ = false;
  std::optional<std::string> origin_;
};

// Puts the first Origin field as sent in the place of what the library parsed.
void restore_origin(const ConnectionStream& stream, httplib::Request& req) {
  const std::optional<std::string>& origin = stream.first_origin();
  if (!origin) return;
  req.headers.erase("Origin");
  req.headers.emplace("Origin", *origin);
}

// Sends what is left of the answer, then reads and drops what the client
// still sends for a short while, so that closing does not reset the
// connection before the client has read the answer.
void linger_and_close(socket_t sock) {
  ::shutdown(sock, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
  char scratch[16384];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_for(sock, POLLIN, static_cast<int>(left.count()))) break;
    const ssize_t n = ::recv(sock, scratch, sizeof scratch, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::close(sock);
}

}  // namespace

void close_connection_after(httplib::Response& res) {
  res.set_header("Connection", "close");
  if (close_requested) *close_requested = true;
}

bool ConnectionServer::process_and_close_socket(socket_t sock) {
  ConnectionStream stream(sock, static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                          static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
  // The next request's first bytes, or the end of an idle connection (its time
  // is up, or the server is stopping).
  auto next_request = [&] {
    if (stream.buffered()) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
      if (wait_for(sock, POLLIN, kIdleSliceMs)) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
    }
    return false;
  };

  bool served = false;
  bool close_now = false;
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET && next_request();
       --left) {
    bool connection_closed = false;
    close_requested = &close_now;
    stream.begin_request();
    served = process_request(stream, left == 1, connection_closed,
                             [&](httplib::Request& req) { restore_origin(stream, req); });
    close_requested = nullptr;
    if (!served || connection_closed || close_now) break;
  }
  if (close_now) {
    linger_and_close(sock);
  } else {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }
  return served;
}

}  // namespace kiv::mcp::http
