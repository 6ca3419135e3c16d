#include "runtime/runtime_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/temp_dir.hpp"

namespace kiv::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private project folder with nothing in it.
class LockFolder {
 public:
  LockFolder() {
    auto dir = platform::PrivateTempDir::create("kiv-lock-");
    if (!dir) std::abort();
    dir_ = std::move(*dir);
    root_ = fs::canonical(dir_.path());
  }
  const fs::path& root() const { return root_; }
  std::string project() const { return root_.string(); }
  void write(const std::string& relative, std::string_view text) const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }

 private:
  platform::PrivateTempDir dir_;
  fs::path root_;
};

// A child process that takes the lock of `key`, then exits 0 (7 when the lock
// fails). It first closes its copy of the parent's held lock, which would
// otherwise keep that lock taken for as long as the child waits.
pid_t lock_in_child(const std::string& project, const std::string& key, int inherited) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(inherited);
    auto lock = acquire_runtime_lock(project, "executions", key);
    ::_exit(lock ? 0 : 7);
  }
  return pid;
}

// The child's exit code once it has ended within `limit`; none while it still runs.
std::optional<int> exit_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(RuntimeLock, NamesTheFileByTheKeysDigestAndLeavesItEmpty) {
  LockFolder folder;
  fs::create_directory(folder.root() / ".kiv");
  const fs::path file = folder.root() /
                        ".kiv/clients/"
                        "1b9768fc1d0751565ccf03dd92d39e150cc7d1d815b41c96775f8fdf98460337.lock";
  {
    auto lock = acquire_runtime_lock(folder.project(), "clients", "hook-install");
    ASSERT_TRUE(lock) << lock.error().display();
    EXPECT_TRUE(fs::is_regular_file(file));
  }
  // A later acquisition reuses the file.
  ASSERT_TRUE(acquire_runtime_lock(folder.project(), "clients", "hook-install"));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.root() / ".kiv/clients"), fs::directory_iterator{}),
            1);
}

TEST(RuntimeLock, ASecondProcessWaitsForTheSameKeyOnly) {
  LockFolder folder;
  fs::create_directory(folder.root() / ".kiv");
  std::optional<RuntimeLock> held;
  {
    auto lock = acquire_runtime_lock(folder.project(), "executions", "key:K");
    ASSERT_TRUE(lock) << lock.error().display();
    held.emplace(std::move(*lock));
  }
  const pid_t other_key = lock_in_child(folder.project(), "key:L", held->fd());
  EXPECT_EQ(exit_within(other_key, 5000ms), 0);

  const pid_t same_key = lock_in_child(folder.project(), "key:K", held->fd());
  EXPECT_EQ(exit_within(same_key, 300ms), std::nullopt) << "the same key did not wait";
  held.reset();
  EXPECT_EQ(exit_within(same_key, 5000ms), 0);
}

TEST(RuntimeLock, RefusesWithoutRuntimeFolderOrWithAFileInTheWay) {
  LockFolder folder;
  auto missing = acquire_runtime_lock(folder.project(), "clients", "k");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(folder.root() / ".kiv"));

  folder.write(".kiv/clients", "not a folder");
  auto blocked = acquire_runtime_lock(folder.project(), "clients", "k");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, core::ErrorKind::SourceUnavailable) << blocked.error().display();
}

}  // namespace
}  // namespace kiv::runtime
