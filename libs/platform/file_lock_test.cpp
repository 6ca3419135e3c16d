#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"

namespace kiv::platform {
namespace {

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = PrivateTempDir::create("kiv-lock-test-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    path_ = dir_.path() / "lease";
  }
  UniqueFd open_lease() {
    auto fd = open_no_follow(path_, O_RDWR | O_CREAT);
    EXPECT_TRUE(fd);
    return fd ? std::move(*fd) : UniqueFd();
  }
  PrivateTempDir dir_;
  std::filesystem::path path_;
};

// Two descriptors of one process must see each other's locks: the store's
// offline-restore guard depends on it.
TEST_F(FileLockTest, SeparateDescriptorsInOneProcessConflict) {
  UniqueFd a = open_lease();
  UniqueFd b = open_lease();
  UniqueFd c = open_lease();
  ASSERT_TRUE(try_lock_file(a.get(), LockKind::Shared));
  EXPECT_TRUE(try_lock_file(b.get(), LockKind::Shared));
  EXPECT_FALSE(try_lock_file(c.get(), LockKind::Exclusive));
  unlock_file(a.get());
  b.reset();  // closing drops the lock too
  EXPECT_TRUE(try_lock_file(c.get(), LockKind::Exclusive));
  EXPECT_FALSE(try_lock_file(open_lease().get(), LockKind::Shared));
}

TEST_F(FileLockTest, SpawnedChildDoesNotInheritTheLock) {
  UniqueFd held = open_lease();
  ASSERT_TRUE(try_lock_file(held.get(), LockKind::Shared));
  auto child = spawn_process({"sleep", "5"});
  ASSERT_TRUE(child);
  held.reset();
  // Had the child inherited the descriptor, its copy would keep the shared lock alive.
  UniqueFd probe = open_lease();
  EXPECT_TRUE(try_lock_file(probe.get(), LockKind::Exclusive));
}

}  // namespace
}  // namespace kiv::platform
