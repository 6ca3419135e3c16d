// The calls of many clients on a few runners, shared out fairly. A call is
// admitted or refused at once, never waited for: past its pool's bound, the
// client holding the most of that pool gives way with its newest call not yet
// running, when it holds more than the newcomer's client would; otherwise the
// newcomer is refused.
//
// At most `runners` calls run at once and one client at most
// `runners_per_client` of them, so another client always finds a runner, and
// each client's calls start in the order they came. A free runner goes to the
// client that has held the runners least lately: the time its calls held one
// (what it held a second ago counting half, two seconds ago a quarter) and
// the time of its calls still running. Counting calls alone would not do: a
// client whose calls are short would get as many turns as one whose calls
// hold a runner long, and so a small share of the time; and a client's second
// call, while its first ran, would wait behind every call the others had
// queued before it.
//
// Before that, a call that came while its client had nothing else admitted
// (an idle client) goes first, as long as such calls run on fewer than half
// the runners; past that, such a call waits for the other clients' calls that
// may start. A client sending one call at a time spends the time between its
// calls away from the runners, so by its time alone it may hold as much as a
// busy one, whose many calls wait behind each other: without this it would
// wait for their queues to pass it. The half keeps a crowd of idle clients
// from taking every runner. Clients that have held as much, running as many,
// go by the call that has waited longest.
//
// A queue whose calls hold their runner while they wait for something else
// (the HTTP handler threads, whose requests wait there for a tool call's
// runner) shares by the calls each client runs instead (`Share::Calls`): the
// time says nothing there of what a client used, and a client whose requests
// waited longest would count as having held the most. A free runner then goes
// to the client running the fewest; of clients running as many, first to an
// idle one (within the half), then by the call that has waited longest.
//
// A call may name its project and the turn it needs there: shared (reads run
// together) or alone (a write runs by itself). A call starts only when its
// turn is free, so no runner waits for a project; once a write is next, the
// project's later reads wait for it.
//
// Two pools bound the admitted calls: those that can start as soon as a
// runner is free, and those that must first wait behind their project's
// turn (a write behind what runs there, or anything behind a write).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::mcp::hub {

class FairQueue {
 public:
  // What a client's share of the runners counts: the time its calls held them, or its calls running.
  enum class Share { Time, Calls };
  struct Limits {
    size_t ready = 64;
    size_t behind = 256;
    size_t runners = 4;
    size_t runners_per_client = 3;
    Share share = Share::Time;
  };
  enum class Turn { None, Shared, Alone };
  enum class Pool { Ready, Behind };
  using Clock = std::chrono::steady_clock;
  // What the queue reads the time from: the steady clock, or a test's own.
  using Now = std::function<Clock::time_point()>;
  // How long until the time a client held the runners counts half as much.
  static constexpr std::chrono::milliseconds kHeldHalfLife{1000};

  // What a started call holds; it gives it back to finish().
  struct Ticket {
    std::string client;
    const void* project = nullptr;
    Turn turn = Turn::None;
    Pool pool = Pool::Ready;
    bool from_idle = false;  // admitted while its client had nothing else admitted
    Clock::time_point started{};
  };
  // Called once: with its ticket to run (on a runner of its own), or without
  // one when it gave way before it ran.
  using Call = std::move_only_function<void(std::optional<Ticket>)>;

  // What the caller does next, outside the queue: start each call on a
  // runner of its own, and refuse the calls that gave way.
  struct Steps {
    bool admitted = false;
    std::vector<std::pair<Call, Ticket>> start;
    std::vector<Call> refuse;
  };

  explicit FairQueue(Limits limits, Now now = Clock::now);

  // A refused call is dropped without being called.
  Steps admit(std::string_view client, const void* project, Turn turn, Call call);
  // A started call has ended: its runner and its turn go back.
  Steps finish(const Ticket& ticket);

  struct Counts {
    size_t ready = 0;
    size_t behind = 0;
    size_t running = 0;
  };
  Counts counts() const;

 private:
  struct Entry {
    uint64_t arrival = 0;
    Ticket ticket;
    Call call;
  };
  struct Held {
    size_t pools[2] = {0, 0};  // admitted calls, waiting or running, by pool
    size_t running = 0;
    Clock::duration started_sum{};  // of its running calls' start times, from the queue's epoch
  };
  // The time a client's ended calls held a runner, as it counted at `as_of`;
  // kept past its last call until it has nearly faded.
  struct Usage {
    double held_ms = 0;
    Clock::time_point as_of{};
  };
  struct Project {
    size_t admitted = 0;
    size_t admitted_alone = 0;
    size_t shared = 0;  // running
    bool alone = false;
  };

  // Starts what may start; with the lock held.
  void start_ready(Steps& steps);
  // The newest waiting call of the client holding the most of `pool`, when
  // that client holds more than `holder` + 1; with the lock held.
  std::list<Entry>::iterator give_way(Pool pool, size_t holder);
  void forget(const Ticket& ticket);
  // The runner time `client` has held lately, in milliseconds, its running calls included.
  double held_ms(const std::string& client, const Held& held, Clock::time_point now) const;
  // Drops what has faded of clients with nothing admitted.
  void fade(Clock::time_point now);

  const Limits limits_;
  const Now now_;
  const Clock::time_point epoch_;  // when the queue was made
  mutable std::mutex mutex_;
  std::list<Entry> waiting_;  // in arrival order
  std::map<std::string, Held, std::less<>> clients_;
  std::map<std::string, Usage, std::less<>> usage_;
  size_t finished_ = 0;
  std::map<const void*, Project> projects_;
  size_t pools_[2] = {0, 0};
  size_t running_ = 0;
  size_t running_from_idle_ = 0;  // of the running calls, those with Ticket::from_idle
  uint64_t arrivals_ = 0;
};

}  // namespace kiv::mcp::hub
