#include "kiv-mcp/hub/fair_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kiv::mcp::hub {
namespace {

using Turn = FairQueue::Turn;
using std::chrono::milliseconds;

// A queue whose calls only note what happened to them, on a clock of the test's own that stands still
// until the test moves it.
struct QueueRecorder {
  FairQueue::Clock::time_point now{};
  FairQueue queue;
  std::vector<std::string> started;
  std::vector<std::string> refused;
  std::vector<FairQueue::Ticket> running;

  explicit QueueRecorder(FairQueue::Limits limits) : queue(limits, [this] { return now; }) {}

  void pass(milliseconds time) { now += time; }

  void apply(FairQueue::Steps steps) {
    for (auto& call : steps.refuse) call(std::nullopt);
    for (auto& [call, ticket] : steps.start) {
      call(ticket);
      running.push_back(ticket);
    }
  }
  FairQueue::Call named(std::string name) {
    return [this, name](std::optional<FairQueue::Ticket> ticket) {
      (ticket ? started : refused).push_back(name);
    };
  }
  bool admit(const std::string& client, const void* project, Turn turn, const std::string& name) {
    FairQueue::Steps steps = queue.admit(client, project, turn, named(name));
    const bool admitted = steps.admitted;
    apply(std::move(steps));
    return admitted;
  }
  // Ends the running call started as the `n`th.
  void finish(size_t n) {
    const FairQueue::Ticket ticket = running.at(n);
    apply(queue.finish(ticket));
  }
};

// Two projects, known by their addresses.
const int kProjects[2] = {0, 0};
const void* const p = &kProjects[0];
const void* const q = &kProjects[1];

TEST(FairQueue, AFreeRunnerGoesToTheClientRunningTheFewest) {
  QueueRecorder r({.ready = 64, .behind = 64, .runners = 3, .runners_per_client = 2});
  for (const char* name : {"a1", "a2", "a3", "a4"}) EXPECT_TRUE(r.admit("a", nullptr, Turn::None, name));
  // A client takes all but one runner, which stays for another client.
  EXPECT_EQ(r.started, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(r.admit("b", nullptr, Turn::None, "b1"));
  EXPECT_TRUE(r.admit("b", nullptr, Turn::None, "b2"));
  EXPECT_EQ(r.started.back(), "b1");
  // b runs none once b1 ends, a two: b2 starts before a3, which has waited longer.
  r.finish(2);
  EXPECT_EQ(r.started.back(), "b2");
  // Running as many, the client whose call has waited longest; each client's calls in their order.
  r.finish(0);
  EXPECT_EQ(r.started.back(), "a3");
  EXPECT_EQ(r.queue.counts().running, 3u);
  EXPECT_EQ(r.queue.counts().ready, 4u);
}

// Many busy clients keep the ready pool full and, taking turns on the runners, most of them run nothing at
// any time: a client sending one call at a time still gets the next free runner, every time, and each busy
// client keeps its turns on the others (the one giving way to the idle client's calls holds fewer).
TEST(FairQueue, AnIdleClientGetsTheNextFreeRunnerBesideManyBusyClients) {
  constexpr size_t kBusy = 16;
  QueueRecorder r({.ready = 64, .behind = 256, .runners = 8, .runners_per_client = 2});
  auto admit_busy = [&](const std::string& client) { r.admit(client, p, Turn::Shared, client); };
  // Each busy client sends until its calls are refused, as its many connections would.
  for (size_t round = 0; round < 8; ++round)
    for (size_t i = 0; i < kBusy; ++i) admit_busy("busy" + std::to_string(i));
  EXPECT_EQ(r.queue.counts().ready, 64u);
  size_t ended = 0;  // running calls end oldest first, 5 ms apart
  auto finish_next = [&] {
    r.pass(milliseconds(5));
    const FairQueue::Ticket ticket = r.running.at(ended++);
    r.apply(r.queue.finish(ticket));
    // A busy client sends its next call as soon as one is answered.
    if (ticket.client != "idle") admit_busy(ticket.client);
  };
  // Past the first calls of the busy clients, which came while each had nothing else admitted.
  for (int i = 0; i < 64; ++i) finish_next();

  const size_t measured = r.started.size();
  for (int n = 0; n < 200; ++n) {
    const std::string call = "idle" + std::to_string(n);
    const size_t started = r.started.size();
    EXPECT_TRUE(r.admit("idle", q, Turn::Shared, call));
    EXPECT_EQ(r.started.size(), started);  // every runner is taken
    finish_next();
    ASSERT_EQ(r.started.at(started), call);
    // The busy clients' calls take the runners that free until the idle client's call ends.
    while (r.running.at(ended).client != "idle") finish_next();
    finish_next();
  }
  std::map<std::string, size_t> starts;
  for (size_t k = measured; k < r.started.size(); ++k)
    if (r.started[k].starts_with("busy")) ++starts[r.started[k]];
  ASSERT_EQ(starts.size(), kBusy);
  const auto [fewest, most] = std::minmax_element(
      starts.begin(), starts.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_GE(2 * fewest->second, most->second);
}

// Idle clients go first only while their calls run on fewer than half the runners: beside more of them
// than there are runners, a busy client running nothing is not passed over.
TEST(FairQueue, ACrowdOfIdleClientsLeavesRunnersToABusyOne) {
  QueueRecorder r({.ready = 64, .behind = 256, .runners = 4, .runners_per_client = 2});
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(r.admit("busy", nullptr, Turn::None, "busy"));
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(r.admit("idle" + std::to_string(i), nullptr, Turn::None, "idle" + std::to_string(i)));
  EXPECT_EQ(r.started, (std::vector<std::string>{"busy", "busy", "idle0", "idle1"}));
  size_t ended = 0;
  size_t busy_running = 2;
  for (int n = 0; n < 200; ++n) {
    r.pass(milliseconds(5));
    const FairQueue::Ticket ticket = r.running.at(ended++);
    const size_t started = r.started.size();
    r.apply(r.queue.finish(ticket));
    if (ticket.client == "busy") --busy_running;
    ASSERT_EQ(r.started.size(), started + 1);
    if (busy_running == 0) {
      EXPECT_EQ(r.started.back(), "busy") << "after " << n << " calls ended";
    }
    if (r.started.back() == "busy") ++busy_running;
    // Each client sends its next call once one is answered.
    EXPECT_TRUE(r.admit(ticket.client, nullptr, Turn::None, ticket.client));
  }
}

TEST(FairQueue, PastItsBoundTheHeaviestClientGivesWayWithItsNewestWaitingCall) {
  QueueRecorder r({.ready = 4, .behind = 4, .runners = 1, .runners_per_client = 1});
  for (const char* name : {"a1", "a2", "a3", "a4"}) EXPECT_TRUE(r.admit("a", nullptr, Turn::None, name));
  // a holds all four: its fifth call is refused, b's takes the place of a4.
  EXPECT_FALSE(r.admit("a", nullptr, Turn::None, "a5"));
  EXPECT_TRUE(r.refused.empty());
  EXPECT_TRUE(r.admit("b", nullptr, Turn::None, "b1"));
  EXPECT_EQ(r.refused, (std::vector<std::string>{"a4"}));
  // While a holds more than a newcomer's client would after it, a gives way again.
  EXPECT_TRUE(r.admit("c", nullptr, Turn::None, "c1"));
  EXPECT_TRUE(r.admit("d", nullptr, Turn::None, "d1"));
  EXPECT_EQ(r.refused, (std::vector<std::string>{"a4", "a3", "a2"}));
  // Each holds one now, and a running call never gives way.
  EXPECT_FALSE(r.admit("e", nullptr, Turn::None, "e1"));
  EXPECT_EQ(r.started, (std::vector<std::string>{"a1"}));
  r.finish(0);
  EXPECT_EQ(r.started.back(), "b1");
}

TEST(FairQueue, CallsOfAProjectTakeTurns) {
  QueueRecorder r({.ready = 64, .behind = 64, .runners = 8, .runners_per_client = 8});
  EXPECT_TRUE(r.admit("a", p, Turn::Shared, "read1"));
  EXPECT_TRUE(r.admit("b", p, Turn::Shared, "read2"));
  EXPECT_TRUE(r.admit("c", p, Turn::Alone, "write1"));
  EXPECT_TRUE(r.admit("a", p, Turn::Shared, "read3"));
  EXPECT_TRUE(r.admit("d", q, Turn::Alone, "other project"));
  // Reads run together; the write waits for them, the read after the write for the write.
  EXPECT_EQ(r.started, (std::vector<std::string>{"read1", "read2", "other project"}));
  EXPECT_EQ(r.queue.counts().behind, 2u);
  r.finish(0);
  EXPECT_EQ(r.started.size(), 3u);
  r.finish(1);
  EXPECT_EQ(r.started.back(), "write1");
  EXPECT_TRUE(r.admit("b", p, Turn::Shared, "read4"));
  EXPECT_EQ(r.started.back(), "write1");
  r.finish(3);
  // b had nothing else admitted when read4 came: it goes first.
  EXPECT_EQ(r.started,
            (std::vector<std::string>{"read1", "read2", "other project", "write1", "read4", "read3"}));
  // A call keeps the pool it was admitted to until it ends.
  EXPECT_EQ(r.queue.counts().behind, 2u);
  EXPECT_EQ(r.queue.counts().ready, 1u);
}

// Calls that wait behind their project's turn have a bound of their own, so
// that a queue of writes to one project leaves every place for other calls.
TEST(FairQueue, CallsBehindTheirProjectHaveTheirOwnBound) {
  QueueRecorder r({.ready = 3, .behind = 2, .runners = 4, .runners_per_client = 4});
  EXPECT_TRUE(r.admit("a", p, Turn::Alone, "w1"));
  EXPECT_TRUE(r.admit("a", p, Turn::Alone, "w2"));
  EXPECT_TRUE(r.admit("a", p, Turn::Alone, "w3"));
  EXPECT_FALSE(r.admit("a", p, Turn::Alone, "w4"));
  EXPECT_TRUE(r.admit("b", q, Turn::Shared, "elsewhere"));
  EXPECT_TRUE(r.admit("b", q, Turn::Shared, "elsewhere again"));
  EXPECT_EQ(r.started, (std::vector<std::string>{"w1", "elsewhere", "elsewhere again"}));
  // b behind a's writes: a holds both places there, more than b + 1, so its newest gives way.
  EXPECT_TRUE(r.admit("b", p, Turn::Shared, "read behind"));
  EXPECT_EQ(r.refused, (std::vector<std::string>{"w3"}));
  r.finish(0);
  EXPECT_EQ(r.started.back(), "w2");
  r.finish(3);
  EXPECT_EQ(r.started.back(), "read behind");
}

// Clients whose calls hold the runners for set times, run on the queue's clock: each running call ends once
// its client's hold has passed, and then `on_end` may admit more.
struct TimedRun {
  QueueRecorder& r;
  std::map<std::string, milliseconds> hold;
  std::function<void(const std::string& client)> on_end = [](const std::string&) {};
  std::map<std::string, milliseconds> held;  // runner time of each client's ended calls
  size_t ended = 0;

  // Ends the running calls in the order their holds pass, until `until`.
  void run_until(FairQueue::Clock::time_point until) {
    for (;;) {
      size_t next = r.running.size();
      FairQueue::Clock::time_point end = until;
      for (size_t i = ended; i < r.running.size(); ++i) {
        const FairQueue::Ticket& t = r.running[i];
        if (t.client.empty()) continue;  // ended already
        const auto at = t.started + hold.at(t.client);
        if (at <= end) {
          end = at;
          next = i;
        }
      }
      if (next == r.running.size()) {
        r.now = until;
        return;
      }
      r.now = end;
      FairQueue::Ticket ticket = r.running[next];
      r.running[next].client.clear();
      held[ticket.client] += hold.at(ticket.client);
      r.apply(r.queue.finish(ticket));
      while (ended < r.running.size() && r.running[ended].client.empty()) ++ended;
      on_end(ticket.client);
    }
  }
};

// Two clients keep calls waiting on one runner, one's calls holding it nine times as long as the other's:
// counted by time each holds it about half; counted by calls they take turns, and the longer calls hold it
// nine tenths of the time.
TEST(FairQueue, AClientsShareOfTheRunnersIsTheTimeItsCallsHoldThemOrTheirCount) {
  const struct {
    FairQueue::Share share;
    double long_share;
  } cases[] = {{FairQueue::Share::Time, 0.5}, {FairQueue::Share::Calls, 0.9}};
  for (const auto& c : cases) {
    QueueRecorder r({.ready = 64, .behind = 64, .runners = 1, .runners_per_client = 1, .share = c.share});
    TimedRun run{r, {{"long", milliseconds(90)}, {"short", milliseconds(10)}}};
    run.on_end = [&](const std::string& client) { r.admit(client, nullptr, Turn::None, client); };
    for (int i = 0; i < 4; ++i)
      for (const char* client : {"long", "short"}) r.admit(client, nullptr, Turn::None, client);
    run.run_until(r.now + milliseconds(20000));
    const double long_ms = static_cast<double>(run.held["long"].count());
    const double short_ms = static_cast<double>(run.held["short"].count());
    EXPECT_NEAR(long_ms / (long_ms + short_ms), c.long_share, 0.05)
        << long_ms << " ms against " << short_ms << " ms";
  }
}

// Beside sixteen clients that keep the runners busy, a client that has held little lately sends two calls at
// once: the second goes at the next free runner too, not behind the calls the busy clients queued before it
// (by the calls each runs, the busy clients running none would all go first, each with calls older than
// it). Once it has held as much as they have, it takes its turn among them.
TEST(FairQueue, ACallOfAClientThatHasHeldLittleIsNotQueuedBehindBusyClients) {
  constexpr size_t kBusy = 16;
  QueueRecorder r({.ready = 128, .behind = 256, .runners = 8, .runners_per_client = 2});
  TimedRun run{r, {{"light", milliseconds(20)}}};
  for (size_t i = 0; i < kBusy; ++i) run.hold["busy" + std::to_string(i)] = milliseconds(40);
  run.on_end = [&](const std::string& client) {
    if (client != "light") r.admit(client, p, Turn::Shared, client);
  };
  for (size_t round = 0; round < 4; ++round)
    for (size_t i = 0; i < kBusy; ++i)
      r.admit("busy" + std::to_string(i), p, Turn::Shared, "busy" + std::to_string(i));
  run.run_until(r.now + milliseconds(5000));

  for (int pair = 0; pair < 3; ++pair) {
    const size_t before = r.started.size();
    EXPECT_TRUE(r.admit("light", q, Turn::Shared, "light first"));
    EXPECT_TRUE(r.admit("light", q, Turn::Shared, "light second"));
    ASSERT_EQ(r.started.size(), before);  // every runner is taken
    run.run_until(r.now + milliseconds(200));
    ASSERT_GE(r.started.size(), before + 2);
    EXPECT_EQ(r.started[before], "light first");
    EXPECT_EQ(r.started[before + 1], "light second") << "pair " << pair;
    run.run_until(r.now + milliseconds(2000));
  }

  // Sending its next pair once both calls are answered, its calls hold the runners about as long as a
  // busy client's.
  size_t light_calls = 0;
  auto send_pair = [&] {
    light_calls = 2;
    r.admit("light", q, Turn::Shared, "light");
    r.admit("light", q, Turn::Shared, "light");
  };
  run.on_end = [&](const std::string& client) {
    if (client != "light") {
      r.admit(client, p, Turn::Shared, client);
    } else if (--light_calls == 0) {
      send_pair();
    }
  };
  for (auto& [client, held] : run.held) held = milliseconds(0);
  send_pair();
  run.run_until(r.now + milliseconds(20000));
  double busy_ms = 0;
  for (size_t i = 0; i < kBusy; ++i)
    busy_ms += static_cast<double>(run.held["busy" + std::to_string(i)].count());
  busy_ms /= kBusy;
  EXPECT_NEAR(static_cast<double>(run.held["light"].count()) / busy_ms, 1.0, 0.2)
      << run.held["light"].count() << " ms against " << busy_ms << " ms";
}

}  // namespace
}  // namespace kiv::mcp::hub
