/*
 * These tests run the exchange against a LoopbackPeer whose behaviour each test picks. They cover
 * a full answer, an answer longer than the cap, peers that never finish in time, and a port where
 * nobody listens. Apart from the port and request, each call uses the default limits.
 */
#include "platform/loopback_exchange.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/testing/loopback_peer.hpp"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackPeer;
using Clock = std::chrono::steady_clock;

TEST(LoopbackExchange, SendsTheRequestWholeAndReadsTheAnswerToItsEnd) {
  LoopbackPeer peer(LoopbackPeer::answer("{\"ok\":true}\n"));
  auto answer = loopback_exchange(peer.port(), "hello");
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, "{\"ok\":true}\n");
  // The peer saw the end of the request, so it read exactly what was sent.
  EXPECT_EQ(peer.requests(), std::vector<std::string>{"hello"});
}

TEST(LoopbackExchange, StopsReadingAtTheCap) {
  LoopbackPeer peer([](int fd, const std::string&) {
    // The text is 5000 bytes against the default cap of 4096, so 904 of them must stay out of the
    // answer, and the cut is a success rather than an error.
    LoopbackPeer::send_text(fd, std::string(5000, 'x'));
    char byte = 0;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
  });
  auto answer = loopback_exchange(peer.port(), "q");
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->size(), 4096u);
}

TEST(LoopbackExchange, APeerThatIsSilentOrTricklesIsDroppedAtOneDeadline) {
  struct Case {
    const char* name;
    LoopbackPeer::Behaviour behaviour;
  };
  const Case cases[] = {{"silent", LoopbackPeer::silent()},
                        {"trickle", LoopbackPeer::trickle("{\"a\":1}", 40ms)}};
  for (const Case& c : cases) {
    LoopbackPeer peer(c.behaviour);
    const auto start = Clock::now();
    auto answer = loopback_exchange(peer.port(), "q");
    const auto took = Clock::now() - start;
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().kind, core::ErrorKind::Io) << c.name;
    // The text names the step, which shows that connecting and sending worked and that the read
    // deadline ended the exchange.
    EXPECT_EQ(answer.error().text, "recv: timed out") << c.name;
    // The default limits add up to 200 + 150 + 250 = 600 ms, so one second leaves room for a slow
    // machine.
    EXPECT_LT(took, 1s) << c.name;
  }
}

TEST(LoopbackExchange, NoListenerIsAnIoError) {
  uint16_t port = 0;
  {
    LoopbackPeer peer(LoopbackPeer::silent());
    // The number is kept past the peer's scope, so the exchange below finds a port whose listener
    // is gone.
    port = peer.port();
  }
  auto answer = loopback_exchange(port, "q");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, core::ErrorKind::Io);
}

}  // namespace
}  // namespace kiv::platform
