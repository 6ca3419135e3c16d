// One request/answer exchange with a process listening on the loopback
// interface: connect, send the request whole, close the sending direction so
// the peer sees end of input, and read its answer until it closes or a cap is
// reached. Every step is bounded by time, and the whole read shares one
// deadline, so a peer that trickles bytes cannot hold the caller longer than
// a peer that sends nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace kiv::platform {

struct LoopbackLimits {
  std::chrono::milliseconds connect_timeout{200};
  std::chrono::milliseconds write_timeout{150};
  // The whole answer must arrive within this, however it is split.
  std::chrono::milliseconds read_timeout{250};
  size_t answer_cap = 4096;
};

// The answer of the peer at 127.0.0.1:`port`: what it sent before closing, or
// the first `answer_cap` bytes. Io when the connection, the write or the read
// fails or runs out of time; the socket is closed on every path.
core::Result<std::string> loopback_exchange(uint16_t port, std::string_view request,
                                            const LoopbackLimits& limits = {});

}  // namespace kiv::platform
