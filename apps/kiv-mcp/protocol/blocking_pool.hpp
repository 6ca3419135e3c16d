// The threads that run admitted tool calls, apart from the threads that read
// and answer requests. A thread starts when a job finds none idle (up to the
// bound; past it jobs wait in order) and then stays for later jobs until it
// has had none for a while. A job, once submitted, runs to its end whether or
// not anyone still waits for it.
//
// An ending thread gives back its stack and its allocator cache, and the last
// one to end gives the memory the jobs freed back to the system: without that
// a server keeps the memory of its busiest moment for as long as it runs. A
// pool that gives its heap back after large jobs does so at once, too, when
// a job ends with no other running or waiting and the process holds
// kHeapReturnStep more memory of its own than after its last trim: a large
// read frees what it built once its answer is handed on, and the server need
// not keep it until it idles.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/errors.hpp"

namespace kiv::mcp::protocol {

// Whether a pool gives the heap back as soon as a large job has ended, or only when its threads idle.
enum class HeapReturn { WhenIdle, AfterLargeJobs };

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;
  // How long a thread waits for a job before it ends.
  static constexpr std::chrono::milliseconds kIdleThreadTime{1000};
  // How much more anonymous memory than after the last trim a job leaves for its end to trim.
  static constexpr uint64_t kHeapReturnStep = uint64_t{32} << 20;

  explicit BlockingPool(size_t max_threads, HeapReturn heap_return = HeapReturn::WhenIdle);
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
  const HeapReturn heap_return_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // threads that left work() and wait to be joined
  size_t idle_ = 0;
  size_t running_ = 0;  // jobs being run
  bool stopping_ = false;
};

// Trims the heap when the process holds kHeapReturnStep more anonymous memory
// than after the last trim (or than the least seen since); what it holds after
// the trim is the new mark. The mark is the process's.
void give_back_large_heap();
// How many trims give_back_large_heap has made in this process.
uint64_t large_heap_trims();

// The process's pool of tool-call threads: one for each call a limiter lets
// run; it gives the heap back after large calls.
BlockingPool& tool_call_pool();

}  // namespace kiv::mcp::protocol
