#include "kiv-mcp/protocol/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/memory.hpp"

namespace kiv::mcp::protocol {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif
#else
constexpr bool kOwnAllocator = false;
#endif

// What a large read leaves: 64 MiB of small blocks written and freed below the last one, still held, so
// that the allocator cannot give them back by shrinking its heap and keeps them until a trim. Returns the
// held block.
void* leave_freed_heap() {
  std::vector<void*> blocks;
  for (size_t i = 0; i < (size_t{64} << 20) / 4096; ++i) {
    void* block = std::malloc(4096);
    static_cast<volatile char*>(block)[0] = 1;
    static_cast<volatile char*>(block)[2048] = 1;
    blocks.push_back(block);
  }
  void* held = blocks.back();
  blocks.pop_back();
  for (void* block : blocks) std::free(block);
  return held;
}

// The trim after a large call: 32 MiB more than after the last trim are given back.
TEST(BlockingPool, HeapLeftFreedPastTheStepIsGivenBack) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps what it was given";
  give_back_large_heap();  // the mark: what this process holds now
  void* held = leave_freed_heap();
  const auto before = platform::anonymous_resident_bytes();
  ASSERT_TRUE(before);
  give_back_large_heap();
  const auto after = platform::anonymous_resident_bytes();
  ASSERT_TRUE(after);
  EXPECT_LE(*after + (size_t{48} << 20), *before);
  std::free(held);
}

// A call that leaves little is not followed by a trim, however many there are: each costs only a read of
// the process's counters, and the threads of other calls are never held up by one.
TEST(BlockingPool, SmallCallsEndWithoutATrim) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps what it was given";
  give_back_large_heap();  // the mark: what this process holds now
  const uint64_t trims_before = large_heap_trims();
  {
    BlockingPool pool(2, HeapReturn::AfterLargeJobs);
    std::mutex mutex;
    std::condition_variable done;
    int ended = 0;
    constexpr int kCalls = 200;
    for (int i = 0; i < kCalls; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        std::vector<char> answer(64 << 10, 'x');  // a small answer built and freed
        static_cast<volatile char*>(answer.data())[1] = 1;
        std::lock_guard held(mutex);
        ++ended;
        done.notify_one();
      }));
      std::unique_lock held(mutex);
      done.wait(held, [&] { return ended == i + 1; });
    }
  }
  EXPECT_EQ(large_heap_trims(), trims_before);

  // One large call past the step is followed by one trim.
  void* held = leave_freed_heap();
  {
    BlockingPool pool(1, HeapReturn::AfterLargeJobs);
    ASSERT_TRUE(pool.submit([] {}));
  }
  EXPECT_EQ(large_heap_trims(), trims_before + 1);
  std::free(held);
}

}  // namespace
}  // namespace kiv::mcp::protocol
