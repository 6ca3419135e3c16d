/*
 * Admits, ranks and starts calls under one mutex, and returns what to start or refuse as Steps, so
 * no call is invoked in here while the lock is held. A call enters through admit, waits in arrival
 * order until start_ready picks it, and leaves through finish with the ticket it was started with.
 * Client and project records exist only while something of theirs is admitted, and the ticket says
 * which counters to give back. Both admit and finish end in start_ready, because a new call or a
 * freed runner or turn may let waiting calls start.
 */
#include "kiv-mcp/hub/fair_queue.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "kiv-mcp/hub/call_limiter.hpp"

namespace kiv::mcp::hub {
namespace {

size_t index(FairQueue::Pool pool) {
  return pool == FairQueue::Pool::Ready ? 0 : 1;
}

double milliseconds(FairQueue::Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// What held time counted `elapsed` ago counts now.
double faded(double held_ms, FairQueue::Clock::duration elapsed) {
  // An elapsed time of zero or less returns the total as it is, so a clock step backwards can't
  // make it grow. With the 1000 ms half-life, 400 ms held counts as 100 ms after 2000 ms.
  if (elapsed <= FairQueue::Clock::duration::zero()) return held_ms;
  return held_ms * std::exp2(-milliseconds(elapsed) / milliseconds(FairQueue::kHeldHalfLife));
}

// Held time below this is forgotten once its client has nothing admitted.
constexpr double kFadedMs = 0.01;
// Every this many ended calls, what has faded is dropped.
constexpr size_t kFadeEvery = 64;

}  // namespace

FairQueue::Limits tool_call_limits() {
  // Half the hardware threads and one more, so that the calls running leave
  // room for the threads that read and answer requests and for other
  // processes; a quarter of those for one client, so that calls of one
  // project, which contend for the same store, slow another client's little.
  const size_t runners =
      std::clamp<size_t>(std::thread::hardware_concurrency() / 2 + 1, 2, kMaxConcurrentToolCalls);
  return FairQueue::Limits{.ready = kMaxConcurrentToolCalls,
                           .behind = kMaxToolCallsBehindTheirProject,
                           .runners = runners,
                           .runners_per_client = std::max<size_t>(1, runners / 4)};
}

// now_ is declared before epoch_ in the class, so it is already set when epoch_ calls it.
FairQueue::FairQueue(Limits limits, Now now) : limits_(limits), now_(std::move(now)), epoch_(now_()) {}

FairQueue::Steps FairQueue::admit(std::string_view client, const void* project, Turn turn, Call call) {
  // From here on a project pointer and a turn other than None come together or not at all; later
  // code tests just one of the two.
  if (!project) turn = Turn::None;
  if (turn == Turn::None) project = nullptr;
  Steps steps;
  std::lock_guard held(mutex_);
  bool behind = false;
  if (project) {
    const auto at = projects_.find(project);
    // A read is behind only when a write is admitted, a write when anything is. Waiting calls
    // count here as well as running ones.
    behind = at != projects_.end() &&
             (at->second.admitted_alone > 0 || (turn == Turn::Alone && at->second.admitted > 0));
  }
  const Pool pool = behind ? Pool::Behind : Pool::Ready;
  const size_t bound = behind ? limits_.behind : limits_.ready;
  if (pools_[index(pool)] >= bound) {
    const auto mine = clients_.find(client);
    const size_t holding = mine == clients_.end() ? 0 : mine->second.pools[index(pool)];
    const auto gone = give_way(pool, holding);
    if (gone == waiting_.end()) return steps;
    steps.refuse.push_back(std::move(gone->call));
    // The ticket is moved out first because erase destroys the entry. The call never ran, so
    // forget is enough: no runner or turn was taken.
    const Ticket ticket = std::move(gone->ticket);
    waiting_.erase(gone);
    forget(ticket);
  }

  // forget erases a client's record with its last admitted call, so a fresh insertion means the
  // client was idle. `added` becomes the ticket's from_idle.
  auto [mine, added] = clients_.try_emplace(std::string(client));
  ++mine->second.pools[index(pool)];
  ++pools_[index(pool)];
  if (project) {
    Project& p = projects_[project];
    ++p.admitted;
    if (turn == Turn::Alone) ++p.admitted_alone;
  }
  waiting_.push_back(
      Entry{arrivals_++, Ticket{std::string(client), project, turn, pool, added}, std::move(call)});
  steps.admitted = true;
  start_ready(steps);
  return steps;
}

FairQueue::Steps FairQueue::finish(const Ticket& ticket) {
  Steps steps;
  std::lock_guard held(mutex_);
  const Clock::time_point now = now_();
  // The running counts must drop before forget, which erases the client's record only when they
  // are zero. The ticket must come from Steps::start and be given back once, or the counts go
  // wrong.
  --running_;
  if (ticket.from_idle) --running_from_idle_;
  if (auto mine = clients_.find(ticket.client); mine != clients_.end()) {
    --mine->second.running;
    mine->second.started_sum -= ticket.started - epoch_;
  }
  if (limits_.share == Share::Time) {
    const auto usage = usage_.try_emplace(ticket.client).first;
    // The old total is brought forward to now before this call's time is added in full: 200 ms
    // noted one second ago and a 50 ms call make 150 ms.
    usage->second.held_ms = faded(usage->second.held_ms, now - usage->second.as_of) +
                            milliseconds(std::max(now - ticket.started, Clock::duration::zero()));
    usage->second.as_of = now;
    if (++finished_ % kFadeEvery == 0) fade(now);
  }
  if (ticket.project) {
    // The record is sure to exist, since this call counts as admitted until forget below.
    Project& p = projects_.at(ticket.project);
    if (ticket.turn == Turn::Alone) p.alone = false;
    if (ticket.turn == Turn::Shared) --p.shared;
  }
  forget(ticket);
  start_ready(steps);
  return steps;
}

FairQueue::Counts FairQueue::counts() const {
  std::lock_guard held(mutex_);
  // Read under one lock, so the three agree. Running calls are also counted in their pool.
  return Counts{pools_[0], pools_[1], running_};
}

void FairQueue::forget(const Ticket& ticket) {
  const size_t pool = index(ticket.pool);
  --pools_[pool];
  if (auto mine = clients_.find(ticket.client); mine != clients_.end()) {
    --mine->second.pools[pool];
    const Held& h = mine->second;
    if (h.pools[0] == 0 && h.pools[1] == 0 && h.running == 0) clients_.erase(mine);
  }
  if (ticket.project) {
    auto at = projects_.find(ticket.project);
    --at->second.admitted;
    if (ticket.turn == Turn::Alone) --at->second.admitted_alone;
    if (at->second.admitted == 0) projects_.erase(at);
  }
}

double FairQueue::held_ms(const std::string& client, const Held& held, Clock::time_point now) const {
  // Sums the running calls' ages without visiting them. Calls started 100 and 300 ms after the
  // epoch give, at 1000 ms, 2 * 1000 - 400 = 1600, which is 900 + 700.
  double ms = milliseconds((now - epoch_) * static_cast<Clock::rep>(held.running) - held.started_sum);
  if (auto usage = usage_.find(client); usage != usage_.end())
    ms += faded(usage->second.held_ms, now - usage->second.as_of);
  return ms;
}

void FairQueue::fade(Clock::time_point now) {
  for (auto at = usage_.begin(); at != usage_.end();) {
    if (!clients_.contains(at->first) && faded(at->second.held_ms, now - at->second.as_of) < kFadedMs) {
      at = usage_.erase(at);
    } else {
      ++at;
    }
  }
}

std::list<FairQueue::Entry>::iterator FairQueue::give_way(Pool pool, size_t holder) {
  auto chosen = waiting_.end();
  size_t most = 0;
  // From the newest back, so that of a client's waiting calls its newest is taken.
  for (auto at = waiting_.end(); at != waiting_.begin();) {
    --at;
    if (at->ticket.pool != pool) continue;
    const size_t held = clients_.at(at->ticket.client).pools[index(pool)];
    // The strict comparison keeps the first entry met, which is the client's newest. Held counts
    // include running calls, but only a waiting one can be taken.
    if (held > most) {
      most = held;
      chosen = at;
    }
  }
  // If the newcomer's client holds 2, a client holding 3 keeps its calls and one holding 4 gives
  // way, leaving both at 3. This also means a client never displaces its own call.
  if (chosen == waiting_.end() || most <= holder + 1) return waiting_.end();
  return chosen;
}

void FairQueue::start_ready(Steps& steps) {
  // Of each client with a call that may start, by its first waiting call.
  struct Candidate {
    bool idle_first;  // the call came while its client had nothing else admitted, and may go first
    bool idle_late;   // it came so, but such calls run on half the runners
    double held_ms;
    size_t running;
    uint64_t first;
    // Points into a waiting entry's ticket, so it is good only until that entry is started; order
    // is rebuilt on each pass.
    const std::string* client;
  };
  std::vector<Candidate> order;
  // Of each project, the write to start next: the first one met in the order clients are served.
  std::vector<std::pair<const void*, uint64_t>> next_write;
  // The returned pointer goes into next_write and would dangle after a later emplace_back; it is
  // used only for a test while the vector is being filled.
  auto next_write_of = [&](const void* project) -> const uint64_t* {
    for (const auto& [p, arrival] : next_write)
      if (p == project) return &arrival;
    return nullptr;
  };
  const Clock::time_point now = now_();
  // Each pass starts one call and then ranks afresh, since that start changes the counts the
  // ranking uses.
  while (running_ < limits_.runners && !waiting_.empty()) {
    order.clear();
    // With 4 runners this holds while 0 or 1 such calls run, and with 5 up to 2.
    const bool idle_may_go_first = 2 * running_from_idle_ < limits_.runners;
    for (const Entry& entry : waiting_) {
      const auto seen = std::find_if(order.begin(), order.end(),
                                     [&](const Candidate& c) { return *c.client == entry.ticket.client; });
      if (seen != order.end()) continue;
      const Held& held = clients_.at(entry.ticket.client);
      if (held.running < limits_.runners_per_client)
        order.push_back({idle_may_go_first && entry.ticket.from_idle,
                         !idle_may_go_first && entry.ticket.from_idle,
                         limits_.share == Share::Time ? held_ms(entry.ticket.client, held, now) : 0.0,
                         held.running, entry.arrival, &entry.ticket.client});
    }
    // Arrival numbers are unique, so the last comparison settles any tie and the order is strict.
    std::sort(order.begin(), order.end(), [share = limits_.share](const Candidate& a, const Candidate& b) {
      if (share == Share::Calls) {
        if (a.running != b.running) return a.running < b.running;
        if (a.idle_first != b.idle_first) return a.idle_first;
        return a.first < b.first;
      }
      if (a.idle_first != b.idle_first) return a.idle_first;
      if (a.idle_late != b.idle_late) return b.idle_late;
      if (a.held_ms != b.held_ms) return a.held_ms < b.held_ms;
      if (a.running != b.running) return a.running < b.running;
      return a.first < b.first;
    });
    // Only clients below their runner limit are in order, so a write whose client is at its limit
    // does not hold back reads here.
    next_write.clear();
    for (const Candidate& candidate : order)
      for (const Entry& entry : waiting_)
        if (entry.ticket.client == *candidate.client && entry.ticket.turn == Turn::Alone &&
            !next_write_of(entry.ticket.project))
          next_write.emplace_back(entry.ticket.project, entry.arrival);

    auto started = waiting_.end();
    for (const Candidate& candidate : order) {
      for (auto at = waiting_.begin(); at != waiting_.end() && started == waiting_.end(); ++at) {
        const Ticket& ticket = at->ticket;
        // When a client's call is blocked by its project, the scan goes on to that client's later
        // calls before trying the next client.
        if (ticket.client != *candidate.client) continue;
        if (!ticket.project) {
          started = at;
          break;
        }
        const Project& p = projects_.at(ticket.project);
        // Null only if no candidate has a write waiting for this project. For a write it is set,
        // because the loop above covered the candidates' writes, so the dereference below is
        // sound.
        const uint64_t* write = next_write_of(ticket.project);
        // A read comes before the write to start next only when it came first; that write waits for the
        // project to be idle.
        const bool free = ticket.turn == Turn::Shared ? !p.alone && (!write || at->arrival < *write)
                                                      : *write == at->arrival && !p.alone && p.shared == 0;
        if (free) started = at;
      }
      if (started != waiting_.end()) break;
    }
    // Runners may be free while all that waits is blocked; the next admit or finish tries again.
    if (started == waiting_.end()) return;
    Ticket& ticket = started->ticket;
    ticket.started = now;
    ++running_;
    if (ticket.from_idle) ++running_from_idle_;
    Held& mine = clients_.at(ticket.client);
    ++mine.running;
    mine.started_sum += now - epoch_;
    if (ticket.project) {
      Project& p = projects_.at(ticket.project);
      if (ticket.turn == Turn::Alone) p.alone = true;
      if (ticket.turn == Turn::Shared) ++p.shared;
    }
    // Moving the ticket empties its client name, so the bookkeeping above has to come first.
    steps.start.emplace_back(std::move(started->call), std::move(ticket));
    waiting_.erase(started);
  }
}

}  // namespace kiv::mcp::hub
