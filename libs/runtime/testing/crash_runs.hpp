// Runs of a test's own child mode that strace kills on entry to the N-th call
// of one kind (the call never runs), for the kill -9 at every step tests of
// the mutation writers, and the copy of a project each run starts from.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/temp_dir.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::runtime::testing {

// Each kind of call that moves a write forward; strace counts each apart.
inline constexpr const char* kCrashCalls[] = {"fsync",     "fdatasync", "rename", "renameat",
                                              "renameat2", "link",      "linkat", "unlink",
                                              "unlinkat",  "mkdir",     "mkdirat"};
// Far above any count a run reaches; a loop that gets here has lost its end.
inline constexpr int kMaxCrashCalls = 200;
// What a child prints before its result once it ran to its end.
inline constexpr std::string_view kCrashResultMarker = "KIV-CRASH-RESULT ";

inline bool strace_usable() {
  auto probe = platform::run_captured({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=none", "true"},
                                      {}, {.timeout = std::chrono::seconds(10)});
  return probe && probe->status.exit_code == 0;
}

using CrashEnv = std::vector<std::pair<std::string, std::string>>;

inline std::string self_binary() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// The child runs its one test whatever shard of the suite started the parent.
inline platform::SpawnOptions child_options(CrashEnv env) {
  platform::SpawnOptions options;
  options.env_remove = {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE", "GTEST_OUTPUT"};
  options.env_set = std::move(env);
  return options;
}

// Runs this test binary's `child_test` under strace, killed on its n-th `call`, with `env` set;
// true when the child ran to its end.
inline bool run_killed(const std::string& child_test, const std::string& call, int n, CrashEnv env) {
  auto run = platform::run_captured({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                                     "inject=" + call + ":signal=KILL:when=" + std::to_string(n),
                                     self_binary(), "--gtest_filter=" + child_test},
                                    child_options(std::move(env)), {.timeout = std::chrono::seconds(120)});
  EXPECT_TRUE(run) << run.error().display();
  if (!run) return true;
  EXPECT_FALSE(run->timed_out);
  return run->stdout_bytes.find(kCrashResultMarker) != std::string::npos;
}

// The calls of each kind that an uninterrupted run of `child_test` makes, as strace counts them.
inline std::map<std::string, int> count_crash_calls(const std::string& child_test, CrashEnv env) {
  std::map<std::string, int> counts;
  auto dir = platform::PrivateTempDir::create("kiv-crash-count-");
  EXPECT_TRUE(dir);
  if (!dir) return counts;
  const std::filesystem::path summary = dir->path() / "summary";
  std::string kinds;
  for (const char* call : kCrashCalls) kinds += (kinds.empty() ? "" : ",") + std::string(call);
  auto run = platform::run_captured({"strace", "-f", "-qq", "-c", "-o", summary.string(), "-e",
                                     "trace=" + kinds, self_binary(), "--gtest_filter=" + child_test},
                                    child_options(std::move(env)), {.timeout = std::chrono::seconds(120)});
  EXPECT_TRUE(run) << run.error().display();
  if (!run) return counts;
  EXPECT_NE(run->stdout_bytes.find(kCrashResultMarker), std::string::npos) << run->stdout_bytes;
  // Rows of "% time, seconds, usecs/call, calls, [errors,] syscall"; the name ends each row.
  std::ifstream in(summary);
  for (std::string line; std::getline(in, line);) {
    std::istringstream row(line);
    std::vector<std::string> fields;
    for (std::string field; row >> field;) fields.push_back(field);
    if (fields.size() < 5) continue;
    for (const char* call : kCrashCalls)
      if (fields.back() == call) counts[call] = std::atoi(fields[3].c_str());
  }
  return counts;
}

// A project folder kept as it is once, then put back before every run, at the
// same path (its store and plans name the canonical root).
class ProjectCopy {
 public:
  void keep(const std::filesystem::path& root) {
    auto dir = platform::PrivateTempDir::create("kiv-crash-pristine-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    root_ = root;
    std::filesystem::copy(
        root, dir_.path() / "p",
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  }
  void restore() const {
    for (const auto& entry : std::filesystem::directory_iterator(root_))
      std::filesystem::remove_all(entry.path());
    std::filesystem::copy(
        dir_.path() / "p", root_,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  }

 private:
  platform::PrivateTempDir dir_;
  std::filesystem::path root_;
};

// The store of the project at `root` opened for writing, as a child or a
// check after a run opens it; a failed open fails the test.
inline store::opening::StoreHandle open_crash_store(const std::filesystem::path& root) {
  auto store = store::opening::open_for_write(root / ".kiv" / "state.db");
  if (!store) {
    ADD_FAILURE() << store.error().display();
    return {};
  }
  return std::move(*store);
}

// The kill loop of a writer: from `pristine` each time, `child_test` runs killed on
// entry to its N-th call of one kind, for each kind and N = 1, 2, ... until a run
// ends, and `check` (given the run's name) judges and finishes the state it left.
// One uninterrupted run first counts the calls, so a kind the writer never makes
// costs no run of its own: that run already ended without one.
// A writer that only creates new files (`renames` false) is not held to a rename.
inline void kill_at_every_step(const ProjectCopy& pristine, const std::string& child_test,
                               const CrashEnv& env, const std::function<void(const std::string&)>& check,
                               bool renames = true) {
  pristine.restore();
  const std::map<std::string, int> counts = count_crash_calls(child_test, env);
  // Every writer flushes, and most rename; a count without them has lost its summary.
  auto count = [&](const char* call) { return counts.contains(call) ? counts.at(call) : 0; };
  EXPECT_GT(count("fsync"), 0);
  if (renames) {
    EXPECT_GT(count("rename") + count("renameat") + count("renameat2"), 0);
  }
  check("an uninterrupted run");
  if (::testing::Test::HasFatalFailure()) return;
  for (const char* call : kCrashCalls) {
    if (count(call) == 0) continue;
    for (int n = 1;; ++n) {
      ASSERT_LE(n, kMaxCrashCalls) << call;
      pristine.restore();
      const bool ended = run_killed(child_test, call, n, env);
      check(std::string("killed at ") + call + " #" + std::to_string(n));
      // The kind was counted, so its first call must have been reached and killed.
      if (ended) {
        EXPECT_GT(n, 1) << call << " was never interrupted";
      }
      if (ended || ::testing::Test::HasFatalFailure()) break;
    }
  }
}

}  // namespace kiv::runtime::testing
