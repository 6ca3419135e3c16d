/*
 * Checks the thread count rule and the two promises of parallel_map: values come back in item
 * order, and the error reported is that of the lowest failing item, both serially and on threads.
 */
#include "workspace/backend/worker_pool.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

namespace kiv::workspace::backend {
namespace {

TEST(WorkerPool, StartsNoMoreThreadsThanItemsOrTheCap) {
  EXPECT_EQ(worker_count(3, 8), 3u);
  EXPECT_EQ(worker_count(500, 100), 32u);
  EXPECT_EQ(worker_count(500, 1), 0u);
  EXPECT_EQ(worker_count(1, 8), 0u);
  EXPECT_EQ(worker_count(0, 8), 0u);
  // A concurrency of 0 is clamped to 1, which means no extra threads.
  EXPECT_EQ(worker_count(5, 0), 0u);
}

TEST(WorkerPool, ReturnsValuesInItemOrderWhateverOrderTheyFinishIn) {
  std::vector<int> items;
  for (int i = 0; i < 40; ++i) items.push_back(i);
  std::mutex lock;
  std::set<std::thread::id> threads;
  auto values = parallel_map(items, 8, [&](const int& i) -> core::Result<std::string> {
    // Earlier items sleep longer, from 2000 microseconds for item 0 down to 50 for item 39, so
    // finishing order tends to differ from item order.
    std::this_thread::sleep_for(std::chrono::microseconds((40 - i) * 50));
    std::lock_guard<std::mutex> held(lock);
    threads.insert(std::this_thread::get_id());
    return std::to_string(i);
  });
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ((*values)[i], std::to_string(i));
  EXPECT_LE(threads.size(), 8u);
  // With 8 workers the calling thread only waits, so its id must not appear.
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  auto empty = parallel_map(std::vector<int>{}, 8, [](const int&) -> core::Result<int> { return 1; });
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(WorkerPool, ReportsTheLowestFailingItem) {
  std::vector<int> items = {0, 1, 2, 3, 4, 5};
  for (uint64_t concurrency : {1u, 4u}) {
    std::atomic<int> attempted_after{0};
    auto values = parallel_map(items, concurrency, [&](const int& i) -> core::Result<int> {
      if (i == 5) return core::fail(core::Error::storage("five"));
      if (i == 2) {
        // In parallel the later failure lands first.
        if (concurrency > 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return core::fail(core::Error::storage("two"));
      }
      if (i == 3) attempted_after++;
      return i;
    });
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().text, "two");
    // Serially, item 2 ends the batch before item 3 runs; with 4 threads item 3 is still attempted
    // once.
    EXPECT_EQ(attempted_after.load(), concurrency == 1 ? 0 : 1);
  }
}

}  // namespace
}  // namespace kiv::workspace::backend
