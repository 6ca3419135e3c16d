/*
 * Runs one request and answer over a non-blocking TCP socket to 127.0.0.1. The connect, send and
 * receive steps each try their system call first and wait in poll only when it would block,
 * against a deadline that is fixed before the step's loop starts. The socket belongs to a
 * UniqueFd, so an early return from any step closes it.
 */
#include "platform/loopback_exchange.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/system_error.hpp"
#include "platform/unique_fd.hpp"

namespace kiv::platform {
namespace {

using Clock = std::chrono::steady_clock;

core::Error timed_out(std::string_view step) {
  return core::Error::io(std::string(step) + ": timed out");
}

// Waits until the socket is ready for `events` or the deadline passes.
core::Status wait_ready(int fd, short events, Clock::time_point deadline, std::string_view step) {
  for (;;) {
    // Rounded up, so that 0.4 ms left polls for 1 ms; rounding down would give 0 and report a
    // timeout too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return core::fail(timed_out(step));
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return core::fail(io_error(step, errno));
    }
    // Zero means poll ran out of time; the next turn finds nothing left and reports the timeout.
    if (ready > 0) return {};
  }
}

core::Result<UniqueFd> connect_loopback(uint16_t port, std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return core::fail(io_error("socket", errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  // An interrupted connect goes on in the background like EINPROGRESS, so both wait for the
  // outcome instead of calling connect again.
  if (errno != EINPROGRESS && errno != EINTR) return core::fail(io_error("connect", errno));
  KIV_TRY(wait_ready(fd.get(), POLLOUT, Clock::now() + timeout, "connect"));
  // Writable only says that the attempt has ended; SO_ERROR tells whether it succeeded, and a
  // refused connection shows up here.
  int err = 0;
  socklen_t size = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &size) != 0)
    return core::fail(io_error("connect", errno));
  if (err != 0) return core::fail(io_error("connect", err));
  return fd;
}

core::Status send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could end
    // the process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return core::fail(io_error("send", errno));
    KIV_TRY(wait_ready(fd, POLLOUT, deadline, "send"));
  }
  return {};
}

core::Result<std::string> receive_until_closed(int fd, size_t cap, Clock::time_point deadline) {
  std::string answer;
  char buffer[4096];
  while (answer.size() < cap) {
    // Never asks for more than the cap leaves: with a cap of 5000 and 4096 bytes held, the next
    // recv takes at most 904.
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, cap - answer.size()), 0);
    if (got > 0) {
      answer.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return core::fail(io_error("recv", errno));
    KIV_TRY(wait_ready(fd, POLLIN, deadline, "recv"));
  }
  return answer;
}

}  // namespace

core::Result<std::string> loopback_exchange(uint16_t port, std::string_view request,
                                            const LoopbackLimits& limits) {
  KIV_TRY_ASSIGN(UniqueFd fd, connect_loopback(port, limits.connect_timeout));
  KIV_TRY(send_all(fd.get(), request, Clock::now() + limits.write_timeout));
  // A peer that reads to the end of input would otherwise keep waiting for more of the request.
  // Receiving still works after this.
  if (::shutdown(fd.get(), SHUT_WR) != 0) return core::fail(io_error("shutdown", errno));
  return receive_until_closed(fd.get(), limits.answer_cap, Clock::now() + limits.read_timeout);
}

}  // namespace kiv::platform
