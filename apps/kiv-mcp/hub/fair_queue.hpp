// The calls of many clients on a few runners, shared out fairly. A call is
// admitted or refused at once, never waited for: past its pool's bound, the
// client holding the most of that pool gives way with its newest call not yet
// running, when it holds more than the newcomer's client would; otherwise the
// newcomer is refused.
//
// At most `runners` calls run at once and one client at most
// `runners_per_client` of them, so another client always finds a runner. A
// free runner goes to the client running the fewest, and each client's calls
// start in the order they came. Of clients running as many, one whose call
// came while it had nothing else admitted (an idle client) goes first, as
// long as such calls run on fewer than half the runners; then the one whose
// call has waited longest. The age alone would not do: the calls a busy
// client queues wait behind its own, so beside many busy clients running
// nothing, a client sending one call at a time would wait for their queues to
// pass it. The half keeps a crowd of idle clients from taking every runner.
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
  struct Limits {
    size_t ready = 64;
    size_t behind = 256;
    size_t runners = 4;
    size_t runners_per_client = 3;
  };
  enum class Turn { None, Shared, Alone };
  enum class Pool { Ready, Behind };

  // What a started call holds; it gives it back to finish().
  struct Ticket {
    std::string client;
    const void* project = nullptr;
    Turn turn = Turn::None;
    Pool pool = Pool::Ready;
    bool from_idle = false;  // admitted while its client had nothing else admitted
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

  explicit FairQueue(Limits limits);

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

  const Limits limits_;
  mutable std::mutex mutex_;
  std::list<Entry> waiting_;  // in arrival order
  std::map<std::string, Held, std::less<>> clients_;
  std::map<const void*, Project> projects_;
  size_t pools_[2] = {0, 0};
  size_t running_ = 0;
  size_t running_from_idle_ = 0;  // of the running calls, those with Ticket::from_idle
  uint64_t arrivals_ = 0;
};

}  // namespace kiv::mcp::hub
