/*
 * Runs submitted jobs on threads started on demand and returns freed heap memory to the system.
 * submit() queues a job and starts a thread when too few are idle; work() is each thread's loop,
 * and reap() joins the threads that timed out. The queue, thread lists and counters are shared
 * under mutex_, which is released while a job runs.
 */
#include "kiv-mcp/protocol/blocking_pool.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <utility>

#include "kiv-mcp/protocol/server_state.hpp"
#include "platform/memory.hpp"

namespace kiv::mcp::protocol {

namespace {

std::atomic<uint64_t> heap_mark{0};
std::atomic<uint64_t> trims{0};
std::atomic_flag trimming;

}  // namespace

void give_back_large_heap() {
  const std::optional<uint64_t> held = platform::anonymous_resident_bytes();
  if (!held) return;
  uint64_t mark = heap_mark.load();
  if (*held <= mark) {
    heap_mark.store(*held);
    return;
  }
  // With a mark of 100 MiB, holding 120 MiB returns here and 132 MiB trims. The flag is tested
  // last, so a small growth never leaves it set.
  if (*held - mark < BlockingPool::kHeapReturnStep || trimming.test_and_set()) return;
  ::malloc_trim(0);
  trims.fetch_add(1);
  heap_mark.store(platform::anonymous_resident_bytes().value_or(*held));
  trimming.clear();
}

uint64_t large_heap_trims() {
  return trims.load();
}

// A bound of zero becomes one; otherwise submit() would accept jobs that no thread ever runs.
BlockingPool::BlockingPool(size_t max_threads, HeapReturn heap_return)
    : max_threads_(max_threads == 0 ? 1 : max_threads), heap_return_(heap_return) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard held(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A thread ending on its own meanwhile only notes itself; every one is joined here.
  for (std::thread& thread : threads_) thread.join();
}

void BlockingPool::reap() {
  for (std::thread::id id : ended_) {
    auto thread = std::find_if(threads_.begin(), threads_.end(),
                               [&](const std::thread& t) { return t.get_id() == id; });
    if (thread == threads_.end()) continue;
    thread->join();  // it has left work() and holds nothing of ours
    threads_.erase(thread);
  }
  ended_.clear();
}

core::Status BlockingPool::submit(Job job) {
  std::unique_lock held(mutex_);
  reap();
  queue_.push_back(std::move(job));
  // The new job is already counted: one idle thread and two queued jobs start another thread. A
  // notified thread counts as idle until it wakes, so checking for any idle thread would not be
  // enough.
  if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
    held.unlock();
    wake_.notify_one();
    return {};
  }
  try {
    threads_.emplace_back([this] { work(); });
  } catch (const std::system_error& e) {
    if (!threads_.empty()) return {};  // a running thread takes the job when it is free
    queue_.pop_back();
    return core::fail(core::Error::io(fmt::format("cannot start a tool-call thread: {}", e.what())));
  }
  return {};
}

void BlockingPool::work() {
  std::unique_lock held(mutex_);
  for (;;) {
    ++idle_;
    const bool woken = wake_.wait_for(held, kIdleThreadTime, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty() && (stopping_ || woken)) return;  // stopping, nothing left to run
    if (queue_.empty()) {
      // A thread cannot join itself, so it leaves its id for reap() or the destructor.
      ended_.push_back(std::this_thread::get_id());
      const bool last = ended_.size() == threads_.size();
      held.unlock();
      if (last) ::malloc_trim(0);
      return;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    held.unlock();
    job();
    job = nullptr;  // its captures are released before the thread waits again
    held.lock();
    --running_;
    // The lock is dropped for the trim; a job queued meanwhile is found by the next wait, which
    // tests the queue before sleeping.
    if (heap_return_ == HeapReturn::AfterLargeJobs && running_ == 0 && queue_.empty()) {
      held.unlock();
      give_back_large_heap();
      held.lock();
    }
  }
}

BlockingPool& tool_call_pool() {
  static BlockingPool pool(static_cast<size_t>(kMaxConcurrentToolCalls), HeapReturn::AfterLargeJobs);
  return pool;
}

}  // namespace kiv::mcp::protocol
