#include "kiv-mcp/protocol/blocking_pool.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "kiv-mcp/protocol/server_state.hpp"

namespace kiv::mcp::protocol {

BlockingPool::BlockingPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard held(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

core::Status BlockingPool::submit(Job job) {
  std::unique_lock held(mutex_);
  queue_.push_back(std::move(job));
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
    wake_.wait(held, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left to run
    Job job = std::move(queue_.front());
    queue_.pop_front();
    held.unlock();
    job();
    job = nullptr;  // its captures are released before the thread waits again
    held.lock();
  }
}

BlockingPool& tool_call_pool() {
  static BlockingPool pool(static_cast<size_t>(kMaxConcurrentToolCalls));
  return pool;
}

}  // namespace kiv::mcp::protocol
