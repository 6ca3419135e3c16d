// A source lock held by another writer, as a test needs one: taken on a
// thread of its own (a thread's own locks are granted to it again, as to one
// writer), held until the guard goes or `release` is called.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <utility>

#include "runtime/mutation/source_locks.hpp"

namespace kiv::runtime::testing {

class HeldElsewhere {
 public:
  HeldElsewhere(const std::filesystem::path& root, std::string name) {
    std::promise<void> taken;
    std::future<void> held = taken.get_future();
    holder_ = std::async(std::launch::async, [root, name = std::move(name), taken = std::move(taken),
                                              release = release_.get_future()]() mutable {
      auto guard = mutation::check_source_lock(root, name, std::nullopt);
      EXPECT_TRUE(guard) << guard.error().display();
      taken.set_value();
      release.wait();
    });
    held.wait();
  }
  ~HeldElsewhere() { release(); }
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;

  void release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
    holder_.wait();
  }

 private:
  std::promise<void> release_;
  std::future<void> holder_;
  bool released_ = false;
};

// A short wait, so that a test's lock held for good is given up on quickly.
inline constexpr mutation::LockWait kShortLockWait{.retry_interval = std::chrono::milliseconds(5),
                                                   .give_up_after = std::chrono::milliseconds(50)};

}  // namespace kiv::runtime::testing
