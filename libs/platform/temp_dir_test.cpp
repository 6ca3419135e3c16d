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
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_directory_at.hpp"
#include "platform/testing/temp_folders.hpp"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;

// The names in the folder `path`, sorted.
std::vector<std::string> names_in(const fs::path& path) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The pid of a process that has ended and been reaped.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(PrivateTempDirTest, NamesItsOwnerAndIsLockedAndMarkedWhileItLives) {
  auto dir = PrivateTempDir::create("kiv-owned-");
  ASSERT_TRUE(dir);
  const std::string name = dir->path().filename().string();
  EXPECT_TRUE(name.starts_with("kiv-owned-" + std::to_string(::getpid()) + ".")) << name;
  EXPECT_EQ(name.size(), std::string("kiv-owned-").size() + std::to_string(::getpid()).size() + 7);
  const int fd = ::open(dir->path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the owner holds its lock";
  ::close(fd);
  const fs::path mark = dir->path() / private_folder_mark(dir->path());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(mark)));
  EXPECT_EQ(fs::file_size(mark), 0u);
  EXPECT_EQ(names_in(dir->path()), std::vector<std::string>{private_folder_mark(dir->path())});
}

// Only a folder this program made and marked goes, once its owner is gone:
// no one holds its lock, whether or not a process has the pid its name
// carries (a zombie, a pid reused by another process, one of another pid
// namespace). A folder of the user's goes never, whatever its name, empty or
// not, and so does a copy of one of the program's folders (its mark names the
// folder it was made in); a link in a folder that goes is removed, not
// followed.
TEST(PrivateTempDirTest, SweepRemovesOnlyMarkedFoldersOfOwnersThatAreGone) {
  auto base = PrivateTempDir::create("kiv-sweep-base-");
  ASSERT_TRUE(base);
  const fs::path at = base->path();
  const std::string gone = std::to_string(ended_pid());
  const std::string alive = std::to_string(::getpid());
  enum class Made {
    ByTheProgram,  // `name` is its prefix; it holds "a copy"
    ByHand,        // with a file of the user's in it
    LinkedMark,    // by hand, with a link of the mark's name to a file of the user's
    FolderMark,    // by hand, with a folder of the mark's name
    CopiedMark,    // by hand, holding a copy of another folder's mark and the mark's bare name
    Removing,      // under the name a remover gives it (for its inode), with a file left in it
    Empty,         // by hand, empty
    File,          // a file, not a folder
  };
  struct Case {
    std::string name;
    Made made;
    bool locked;
    bool removed;
  };
  const Case cases[] = {
      {"kiv-copy-", Made::ByTheProgram, false, true},
      {"kiv-restore-preview-", Made::ByTheProgram, false, true},
      {"kiv-bench", Made::ByTheProgram, false, true},
      {"kiv-preview-", Made::ByTheProgram, true, false},
      {"kiv-copy-" + gone + ".a1B2c3", Made::ByHand, false, false},
      {"kiv-copy-" + alive + ".a1B2c3", Made::ByHand, false, false},
      {"kiv-restore-preview-" + gone + ".Zz9yY8", Made::ByHand, false, false},
      {"kiv-copy-" + gone + ".m1N2o3", Made::LinkedMark, false, false},
      {"kiv-copy-" + gone + ".p4Q5r6", Made::FolderMark, false, false},
      {"kiv-copy-" + gone + ".s7T8u9", Made::CopiedMark, false, false},
      {"removing", Made::Removing, false, true},
      {".kiv-removed-12345", Made::ByHand, false, false},
      {"kiv-copy-" + gone + ".d4E5f6", Made::Empty, false, false},
      {"kiv-copy-" + gone + ".j1K2l3", Made::Empty, true, false},
      {"kiv-copy-a1B2c3", Made::Empty, false, false},
      {"kiv-copy-" + gone + "-a1B2c3", Made::Empty, false, false},
      {"kiv-copy-" + gone + ".a1B2", Made::Empty, false, false},
      {"other-" + gone + ".a1B2c3", Made::Empty, false, false},
      {"kiv-copy-" + gone + ".g7H8i9", Made::File, false, false},
  };
  // A folder of the user's that the program's folders link to.
  const fs::path linked = at / "linked-notes";
  ASSERT_TRUE(fs::create_directory(linked));
  std::ofstream(linked / "notes.txt") << "my notes";
  std::vector<fs::path> paths;
  std::vector<int> locks;
  std::vector<SweptEntry> named;  // the program's folders that go
  std::vector<fs::path> locked_folders;
  for (const Case& c : cases) {
    fs::path path = at / c.name;
    switch (c.made) {
      case Made::ByTheProgram:
        path = testing::abandon_private_folder(at, c.name, {{"state.db", "a copy"}}).path;
        ASSERT_FALSE(path.empty());
        fs::create_directory_symlink(linked, path / "linked");
        break;
      case Made::ByHand:
      case Made::LinkedMark:
      case Made::FolderMark:
      case Made::CopiedMark:
        ASSERT_TRUE(fs::create_directory(path));
        std::ofstream(path / "notes.txt") << "my notes";
        if (c.made == Made::CopiedMark) {
          std::ofstream(path / private_folder_mark(at));
          std::ofstream(path / std::string(kPrivateFolderMark));
        }
        if (c.made == Made::LinkedMark) fs::create_symlink("notes.txt", path / private_folder_mark(path));
        if (c.made == Made::FolderMark) fs::create_directory(path / private_folder_mark(path));
        break;
      case Made::Removing: {
        ASSERT_TRUE(fs::create_directory(path));
        std::ofstream(path / "state.db") << "a copy";
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        const fs::path renamed = at / (".kiv-removed-" + std::to_string(st.st_ino));
        fs::rename(path, renamed);
        path = renamed;
        break;
      }
      case Made::Empty:
        ASSERT_TRUE(fs::create_directory(path));
        break;
      case Made::File:
        std::ofstream(path) << "a file";
        break;
    }
    paths.push_back(path);
    if (c.locked) {
      locks.push_back(::open(path.c_str(), O_RDONLY | O_DIRECTORY));
      ASSERT_EQ(::flock(locks.back(), LOCK_EX | LOCK_NB), 0);
      locked_folders.push_back(path);
    }
    if (c.removed && (c.made == Made::ByTheProgram || c.made == Made::Removing)) named.push_back({path, 6});
  }
  const std::vector<fs::path> users = testing::plant_users_folders(at);
  std::vector<SweptEntry> swept = sweep_abandoned_temp_dirs(at);
  std::ranges::sort(swept, {}, &SweptEntry::path);
  std::ranges::sort(named, {}, &SweptEntry::path);
  EXPECT_EQ(swept, named);
  EXPECT_EQ(testing::users_folders_changed(users), std::vector<std::string>{});
  EXPECT_EQ(text_of(linked / "notes.txt"), "my notes");
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(!fs::exists(fs::symlink_status(paths[i])), cases[i].removed) << cases[i].name;
    const bool of_the_user = cases[i].made != Made::ByTheProgram && cases[i].made != Made::Removing &&
                             cases[i].made != Made::Empty && cases[i].made != Made::File;
    if (of_the_user) {
      EXPECT_EQ(text_of(paths[i] / "notes.txt"), "my notes") << cases[i].name;
    }
  }
  // The lock alone kept the program's locked folder: released, it goes with
  // the next sweep, named; the empty one of the user's stays.
  for (int fd : locks) ::close(fd);
  swept = sweep_abandoned_temp_dirs(at);
  EXPECT_EQ(swept, (std::vector<SweptEntry>{{locked_folders[0], 6}}));
  EXPECT_FALSE(fs::exists(locked_folders[0]));
  EXPECT_TRUE(fs::is_directory(locked_folders[1]));
  EXPECT_TRUE(sweep_abandoned_temp_dirs(at).empty());
  EXPECT_TRUE(sweep_abandoned_temp_dirs(at / "missing").empty());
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
  // A folder of the user's beside it, named as the killed one was.
  const fs::path users = own->path() / ("kiv-killed-owner-" + std::to_string(owner) + ".a1B2c3");
  ASSERT_TRUE(fs::create_directory(users));
  std::ofstream(users / "notes.txt") << "my notes";
  auto next = PrivateTempDir::create("kiv-next-");
  ASSERT_TRUE(next);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(left.parent_path(), own->path());
  EXPECT_EQ(text_of(users / "notes.txt"), "my notes");
}

// A folder named for a pid that still answers, a zombie's (ended, not yet
// reaped, its descriptors and so its lock gone), goes with the sweep.
TEST(PrivateTempDirTest, AFolderOfAZombieGoesWithTheSweep) {
  auto own = PrivateTempDir::create("kiv-sweep-zombie-");
  ASSERT_TRUE(own);
  const testing::AbandonedFolder folder = testing::abandon_private_folder(
      own->path(), "kiv-copy-", {{"state.db", "a copy"}}, testing::Maker::Zombie);
  ASSERT_FALSE(folder.path.empty());
  EXPECT_TRUE(folder.path.filename().string().starts_with("kiv-copy-" + std::to_string(folder.maker) + "."));
  // Still a process: the pid answers until it is reaped.
  ASSERT_EQ(::kill(folder.maker, 0), 0);
  EXPECT_EQ(sweep_abandoned_temp_dirs(own->path()), (std::vector<SweptEntry>{{folder.path, 6}}));
  int status = 0;
  ::waitpid(folder.maker, &status, 0);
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
  EXPECT_EQ(names_in(own->path()), std::vector<std::string>{private_folder_mark(own->path())});
}

}  // namespace
}  // namespace kiv::platform
