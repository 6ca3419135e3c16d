/*
 * Exercises the source lock against real store files: a second holder in the same process, a
 * holder in another process, paths that are not regular files, and in-memory stores. Each test
 * takes a guard, shows what is refused while it is held, and then drops it by moving it into a
 * scope that ends at once. The timings are short so that an expected refusal costs milliseconds
 * rather than the default wait.
 */
#include "store/sources/source_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "store/opening/store_open.hpp"
#include "store/testing/schema_fixtures.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::sources {
namespace {

// Retries every 1 ms and gives up after 60 ms.
constexpr SourceLockTiming kQuick{std::chrono::milliseconds(1), std::chrono::milliseconds(60)};

class SourceLockTest : public testing::StoreFileTest {
 protected:
  // Spells the suffix out instead of using kSourceLockSuffix, so a change to the lock file's name
  // fails these tests.
  std::filesystem::path lock_path() const { return db_.native() + "-sources.lock"; }
};

TEST_F(SourceLockTest, ExcludesASecondHolderInThisProcessUntilDropped) {
  opening::StoreHandle a = open_write();
  opening::StoreHandle b = open_write();
  auto held = acquire_source_lock(a, kQuick);
  ASSERT_TRUE(held) << held.error().text;
  EXPECT_TRUE(held->holds_file());
  EXPECT_TRUE(std::filesystem::is_regular_file(lock_path()));

  const auto started = std::chrono::steady_clock::now();
  auto busy = acquire_source_lock(b, kQuick);
  ASSERT_FALSE(busy);
  // The refusal must come after the full wait, which shows that acquisition polled instead of
  // failing on the first try.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kQuick.give_up_after);
  EXPECT_EQ(busy.error().kind, core::ErrorKind::SourceConflict);
  EXPECT_EQ(busy.error().text, "source transition is busy; retry after the current operation");

  // The guard was taken through `a` but is accepted for `b`, since the check compares database
  // paths and not handles.
  EXPECT_TRUE(check_source_lock_guard(b, *held));
  { SourceLockGuard dropped = std::move(*held); }
  auto again = acquire_source_lock(b, kQuick);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(std::filesystem::exists(lock_path()));
}

TEST_F(SourceLockTest, ExcludesAnotherProcessAndIsNotInheritedByChildren) {
  opening::StoreHandle store = open_write();
  auto held = acquire_source_lock(store, kQuick);
  ASSERT_TRUE(held);
  // A child that only inherits our descriptors must not keep the lock: the
  // descriptor is close-on-exec, so after exec the child holds nothing.
  const pid_t sleeper = ::fork();
  // The sleeper stays alive for 2 s with whatever descriptors survive the exec.
  if (sleeper == 0) {
    ::execl("/bin/sleep", "sleep", "2", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const pid_t prober = ::fork();
  if (prober == 0) {
    // Another process: a fresh open of the store must find the lock taken.
    auto other = opening::open_for_write(db_);
    // The exit codes tell failures apart: 3 when the store could not be opened, 4 when the lock
    // was granted or refused with another error.
    if (!other) ::_exit(3);
    auto r = acquire_source_lock(*other, kQuick);
    ::_exit(!r && r.error().kind == core::ErrorKind::SourceConflict ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(prober, &status, 0), prober);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  { SourceLockGuard dropped = std::move(*held); }
  // The wait of 1500 ms leaves the sleeper time to reach its exec, yet ends before its 2 s are
  // over, so a lock kept by an inherited descriptor would show up as a failure here.
  auto after = acquire_source_lock(store, {std::chrono::milliseconds(1), std::chrono::milliseconds(1500)});
  EXPECT_TRUE(after) << after.error().text;
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, &status, 0);
}

TEST_F(SourceLockTest, RefusesADirectoryOrLinkAndAGuardOfAnotherDatabase) {
  opening::StoreHandle store = open_write();
  std::filesystem::create_directory(lock_path());
  auto dir = acquire_source_lock(store, kQuick);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind, core::ErrorKind::RuleViolation);
  EXPECT_EQ(dir.error().text, "source lock must be a regular file");
  std::filesystem::remove(lock_path());
  // The link's target does not exist; the check below that it still doesn't proves that the lock
  // file was not created through the link.
  std::filesystem::create_symlink(dir_.path() / "elsewhere", lock_path());
  auto link = acquire_source_lock(store, kQuick);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text, "source lock must be a regular file");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere"));
  std::filesystem::remove(lock_path());

  auto guard = acquire_source_lock(store, kQuick);
  ASSERT_TRUE(guard);
  opening::StoreHandle memory(testing::memory_connection());
  auto other = check_source_lock_guard(memory, *guard);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "source lock belongs to another database");

  // In memory there is no file to lock; such guards confirm against any in-memory store.
  auto unlocked = acquire_source_lock(memory, kQuick);
  ASSERT_TRUE(unlocked);
  EXPECT_FALSE(unlocked->holds_file());
  opening::StoreHandle memory2(testing::memory_connection());
  EXPECT_TRUE(check_source_lock_guard(memory2, *unlocked));
  // Succeeds although `unlocked` is still alive, because neither guard holds a descriptor.
  EXPECT_TRUE(acquire_source_lock(memory, kQuick));
}

}  // namespace
}  // namespace kiv::store::sources
