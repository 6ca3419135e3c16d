// Runs of a test's own child mode that strace kills on entry to the N-th call
// of one kind (the call never runs), for the kill -9 at every step tests of
// the mutation writers, and the copy of a project each run starts from.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// Set in the environment to run the longer kill loops too (a minute or more in all).
inline constexpr const char* kExhaustiveCrashVar = "KIV_CRASH_EXHAUSTIVE";
inline bool exhaustive_crash_runs() {
  return std::getenv(kExhaustiveCrashVar) != nullptr;
}

inline bool strace_usable() {
  auto probe = platform::run_captured({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=none", "true"},
                                      {}, {.timeout = std::chrono::seconds(10)});
  return probe && probe->status.exit_code == 0;
}

// Runs this test binary's `child_test` under strace, killed on its n-th `call`, with `env` set;
// true when the child ran to its end.
inline bool run_killed(const std::string& child_test, const std::string& call, int n,
                       std::vector<std::pair<std::string, std::string>> env) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  platform::SpawnOptions options;
  // The child runs its one test whatever shard of the suite started the parent.
  options.env_remove = {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE", "GTEST_OUTPUT"};
  options.env_set = std::move(env);
  auto run = platform::run_captured(
      {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
       "inject=" + call + ":signal=KILL:when=" + std::to_string(n), self, "--gtest_filter=" + child_test},
      options, {.timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(run) << run.error().display();
  if (!run) return true;
  EXPECT_FALSE(run->timed_out);
  return run->stdout_bytes.find(kCrashResultMarker) != std::string::npos;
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

// For each kind of call, runs `child_test` from `pristine` killed on its n-th
// call for n = 1, 2, ... until a run ends (or, short of that, up to `limit`),
// and after each run `check` with the run's "<call> #<n>"; a fatal failure ends it all.
inline void kill_at_every_call(const ProjectCopy& pristine, const std::string& child_test,
                               const std::vector<std::pair<std::string, std::string>>& env,
                               const std::function<void(const std::string&)>& check,
                               int limit = kMaxCrashCalls) {
  for (const char* call : kCrashCalls) {
    for (int n = 1;; ++n) {
      if (n > limit) {
        ASSERT_LT(limit, kMaxCrashCalls) << call << " runs never reached their end";
        break;
      }
      pristine.restore();
      const bool ended = run_killed(child_test, call, n, env);
      check(std::string(call) + " #" + std::to_string(n));
      if (::testing::Test::HasFatalFailure()) return;
      if (ended) break;
    }
  }
}

}  // namespace kiv::runtime::testing
