// The threads that run admitted tool calls, apart from the threads that read
// and answer requests. A thread starts when a job finds none idle (up to the
// bound; past it jobs wait in order) and then stays for later jobs until it
// has had none for a while. A job, once submitted, runs to its end whether or
// not anyone still waits for it.
//
// An ending thread gives back its stack and its allocator cache, and the last
// one to end gives the memory the jobs freed back to the system: without that
// a server keeps the memory of its busiest moment for as long as it runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/errors.hpp"

namespace kiv::mcp::protocol {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;
  // How long a thread waits for a job before it ends.
  static constexpr std::chrono::milliseconds kIdleThreadTime{1000};

  explicit BlockingPool(size_t max_threads);
  // Lets queued and running jobs finish, then joins every thread.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Fails (Io) only when no thread could be started for the job; the job is
  // then destroyed without running.
  core::Status submit(Job job);

 private:
  void work();
  // Joins the threads that have ended; with the lock held.
  void reap();

  const size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // threads that left work() and wait to be joined
  size_t idle_ = 0;
  bool stopping_ = false;
};

// The process's pool of tool-call threads: one for each call a limiter lets run.
BlockingPool& tool_call_pool();

}  // namespace kiv::mcp::protocol
