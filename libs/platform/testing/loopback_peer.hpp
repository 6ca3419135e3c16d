// Test fixture: a peer listening on 127.0.0.1 at a port of the system's
// choosing, which reads each connection's request to its end and then acts as
// the test tells it (answers, stays silent, trickles). Header only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kiv::platform::testing {

class LoopbackPeer {
 public:
  // Called with the connection and the request it sent; the connection closes when it returns.
  using Behaviour = std::function<void(int fd, const std::string& request)>;

  explicit LoopbackPeer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackPeer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Behaviours.
  static Behaviour answer(std::string reply) {
    return [reply](int fd, const std::string&) { send_text(fd, reply); };
  }
  // Keeps the connection open, saying nothing, for longer than any reader waits.
  static Behaviour silent() {
    return [](int, const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(600)); };
  }
  // One byte of `reply` every `gap`, until the other side goes away.
  static Behaviour trickle(std::string reply, std::chrono::milliseconds gap) {
    return [reply, gap](int fd, const std::string&) {
      for (size_t i = 0;; i = (i + 1) % reply.size()) {
        if (::send(fd, reply.data() + i, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(gap);
      }
    };
  }
  static void send_text(int fd, std::string_view text) {
    while (!text.empty()) {
      const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      text.remove_prefix(static_cast<size_t>(sent));
    }
  }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buffer[4096];
      for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) request.append(buffer, got);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      behaviour_(fd, request);
      ::close(fd);
    }
  }

  Behaviour behaviour_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace kiv::platform::testing
