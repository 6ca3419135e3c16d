// The transfer worker pool: a batch of store requests for many files run on
// a bounded set of threads that share the items through one atomic index,
// with the results handed back in item order, as if run one after another.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/errors.hpp"

namespace kiv::workspace::backend {

// At most this many threads per batch.
inline constexpr uint64_t kMaxWorkers = 32;

// Threads a batch of `items` starts at `concurrency`: none for at most one item or a concurrency of 1.
inline size_t worker_count(size_t items, uint64_t concurrency) {
  uint64_t clamped = std::clamp<uint64_t>(concurrency, 1, kMaxWorkers);
  if (clamped <= 1 || items <= 1) return 0;
  return static_cast<size_t>(std::min<uint64_t>(items, clamped));
}

// Runs `job(item)` (a core::Result<V>) for every item and returns the values in
// item order, or the error of the lowest-numbered failing item. Run serially,
// the first failure stops the batch; run in parallel every item is attempted.
template <class Item, class Job>
auto parallel_map(std::span<const Item> items, uint64_t concurrency, Job job)
    -> core::Result<std::vector<typename std::invoke_result_t<Job&, const Item&>::value_type>> {
  using Value = typename std::invoke_result_t<Job&, const Item&>::value_type;
  std::vector<Value> values;
  values.reserve(items.size());
  const size_t workers = worker_count(items.size(), concurrency);
  if (workers == 0) {
    for (const Item& item : items) {
      KIV_TRY_ASSIGN(Value value, job(item));
      values.push_back(std::move(value));
    }
    return values;
  }
  struct Slot {
    std::mutex lock;
    std::optional<core::Result<Value>> result;
  };
  std::vector<Slot> slots(items.size());
  std::atomic<size_t> next_index{0};
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        while (true) {
          size_t i = next_index.fetch_add(1);
          if (i >= items.size()) return;
          core::Result<Value> result = job(items[i]);
          std::lock_guard<std::mutex> held(slots[i].lock);
          slots[i].result.emplace(std::move(result));
        }
      });
    }
  }
  for (Slot& slot : slots) {
    if (!slot.result) return core::fail(core::Error::storage("a workspace worker returned no result"));
    if (!*slot.result) return core::fail(std::move(*slot.result).error());
    values.push_back(std::move(**slot.result));
  }
  return values;
}

template <class Item, class Job>
auto parallel_map(const std::vector<Item>& items, uint64_t concurrency, Job job) {
  return parallel_map(std::span<const Item>(items), concurrency, std::move(job));
}

}  // namespace kiv::workspace::backend
