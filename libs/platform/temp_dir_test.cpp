#include "platform/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_directory_at.hpp"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;

// The pid of a process that has ended and been reaped.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(PrivateTempDirTest, NamesItsOwnerAndIsLockedWhileItLives) {
  auto dir = PrivateTempDir::create("kiv-owned-");
  ASSERT_TRUE(dir);
  const std::string name = dir->path().filename().string();
  EXPECT_TRUE(name.starts_with("kiv-owned-" + std::to_string(::getpid()) + ".")) << name;
  EXPECT_EQ(name.size(), std::string("kiv-owned-").size() + std::to_string(::getpid()).size() + 7);
  const int fd = ::open(dir->path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the owner holds its lock";
  ::close(fd);
}

// Only a folder whose owner is gone goes: no one holds its lock, whether or
// not a process has the pid its name carries (a zombie, a pid reused by
// another process, one of another pid namespace).
TEST(PrivateTempDirTest, SweepRemovesTheFoldersOfOwnersThatAreGone) {
  auto base = PrivateTempDir::create("kiv-sweep-base-");
  ASSERT_TRUE(base);
  const std::string gone = std::to_string(ended_pid());
  const std::string alive = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool folder;
    bool locked;
    bool removed;
  };
  const Case cases[] = {
      {"kiv-copy-" + gone + ".a1B2c3", true, false, true},
      {"kiv-restore-preview-" + gone + ".Zz9yY8", true, false, true},
      {"kiv-bench" + gone + ".a1B2c3", true, false, true},
      {"kiv-copy-" + alive + ".a1B2c3", true, false, true},
      {"kiv-copy-1.a1B2c3", true, false, true},
      {"kiv-copy-" + alive + ".j1K2l3", true, true, false},
      {"kiv-copy-" + gone + ".d4E5f6", true, true, false},
      {"kiv-copy-a1B2c3", true, false, false},
      {"kiv-copy-" + gone + "-a1B2c3", true, false, false},
      {"kiv-copy-" + gone + ".a1B2", true, false, false},
      {"other-" + gone + ".a1B2c3", true, false, false},
      {"kiv-copy-" + gone + ".g7H8i9", false, false, false},
  };
  std::vector<int> locks;
  for (const Case& c : cases) {
    const fs::path path = base->path() / c.name;
    if (c.folder) {
      ASSERT_TRUE(fs::create_directory(path));
      std::ofstream(path / "state.db") << "a copy";
    } else {
      std::ofstream(path) << "a file";
    }
    if (c.locked) {
      locks.push_back(::open(path.c_str(), O_RDONLY | O_DIRECTORY));
      ASSERT_EQ(::flock(locks.back(), LOCK_EX | LOCK_NB), 0);
    }
  }
  // What went is named with the bytes its files held ("a copy").
  std::vector<SweptEntry> expected;
  for (const Case& c : cases)
    if (c.removed) expected.push_back({base->path() / c.name, 6});
  std::vector<SweptEntry> swept = sweep_abandoned_temp_dirs(base->path());
  std::ranges::sort(swept, {}, &SweptEntry::path);
  std::ranges::sort(expected, {}, &SweptEntry::path);
  EXPECT_EQ(swept, expected);
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(base->path() / c.name), c.removed) << c.name;
  // The lock alone kept the folders: released, they go with the next sweep.
  for (int fd : locks) ::close(fd);
  swept = sweep_abandoned_temp_dirs(base->path());
  std::ranges::sort(swept, {}, &SweptEntry::path);
  EXPECT_EQ(swept, (std::vector<SweptEntry>{{base->path() / ("kiv-copy-" + alive + ".j1K2l3"), 6},
                                            {base->path() / ("kiv-copy-" + gone + ".d4E5f6"), 6}}));
  EXPECT_TRUE(sweep_abandoned_temp_dirs(base->path() / "missing").empty());
}

// A process killed while it holds a private copy cannot remove it: the next
// folder made there sweeps it. The temporary directory is this test's own, so
// that no other process (whose commands sweep too) takes the folder first.
TEST(PrivateTempDirTest, TheNextFolderMadeSweepsWhatAKilledOwnerLeft) {
  auto own = PrivateTempDir::create("kiv-sweep-own-");
  ASSERT_TRUE(own);
  const testing::TempDirectoryAt pointed(own->path());
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    auto dir = PrivateTempDir::create("kiv-killed-owner-");
    const std::string path = dir ? dir->path().string() : std::string();
    (void)!::write(pipe_fds[1], path.data(), path.size());
    ::close(pipe_fds[1]);
    ::kill(::getpid(), SIGKILL);
  }
  ::close(pipe_fds[1]);
  char buffer[4096];
  const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(owner, &status, 0);
  ASSERT_GT(n, 0);
  const fs::path left(std::string(buffer, static_cast<size_t>(n)));
  ASSERT_TRUE(fs::is_directory(left));
  auto next = PrivateTempDir::create("kiv-next-");
  ASSERT_TRUE(next);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(left.parent_path(), own->path());
}

// A folder named for a pid that still answers, a zombie's (ended, not yet
// reaped, its descriptors and so its lock gone), goes with the sweep.
TEST(PrivateTempDirTest, AFolderOfAZombieGoesWithTheSweep) {
  auto own = PrivateTempDir::create("kiv-sweep-zombie-");
  ASSERT_TRUE(own);
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  const fs::path folder = own->path() / ("kiv-copy-" + std::to_string(zombie) + ".a1B2c3");
  ASSERT_TRUE(fs::create_directory(folder));
  std::ofstream(folder / "state.db") << "a copy";
  // Still a process: the pid answers until it is reaped.
  ASSERT_EQ(::kill(zombie, 0), 0);
  EXPECT_EQ(sweep_abandoned_temp_dirs(own->path()), (std::vector<SweptEntry>{{folder, 6}}));
  int status = 0;
  ::waitpid(zombie, &status, 0);
}

// Folders made, used and dropped on many threads while others sweep the same
// folder over and over: a new folder looks abandoned until its lock is
// taken, and none is ever swept from under its owner, nor fails to be made.
TEST(PrivateTempDirTest, SweepsBesideNewFoldersNeverTakeAnOwnedOne) {
  auto own = PrivateTempDir::create("kiv-sweep-race-");
  ASSERT_TRUE(own);
  const testing::TempDirectoryAt pointed(own->path());
  constexpr int kMakers = 4;
  constexpr int kFoldersEach = 150;
  std::atomic<bool> making{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> sweepers;
  for (int i = 0; i < 2; ++i)
    sweepers.emplace_back([&] {
      while (making) sweep_abandoned_temp_dirs(own->path());
    });
  std::vector<std::thread> makers;
  for (int i = 0; i < kMakers; ++i)
    makers.emplace_back([&] {
      for (int n = 0; n < kFoldersEach; ++n) {
        auto dir = PrivateTempDir::create("kiv-race-");
        if (!dir) {
          ++failures;
          continue;
        }
        std::ofstream(dir->path() / "state.db") << "a copy";
        if (!fs::exists(dir->path() / "state.db")) ++failures;
      }
    });
  for (std::thread& maker : makers) maker.join();
  making = false;
  for (std::thread& sweeper : sweepers) sweeper.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(fs::is_empty(own->path()));
}

}  // namespace
}  // namespace kiv::platform
