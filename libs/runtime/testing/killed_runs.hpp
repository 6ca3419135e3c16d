// Runs of one test case of this binary as a child process that strace kills
// on entry to its N-th system call of one kind (the call never runs), for the
// tests that show a writer killed at any step leaves a state its recover
// finishes; and the copy of a project that every such run starts from.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/temp_dir.hpp"

namespace kiv::runtime::testing {

// Each kind of call that moves a write forward; strace counts each kind apart.
inline const std::vector<std::string> kWriteStepCalls = {"fsync",     "fdatasync", "rename", "renameat",
                                                         "renameat2", "link",      "linkat", "unlink",
                                                         "unlinkat",  "mkdir",     "mkdirat"};

// Far above any count a run reaches; a loop that gets here has lost its end.
inline constexpr int kMaxKilledCalls = 200;

// How many calls of each kind a run is killed at: the first few in the
// ordinary suite, every one up to the run's end with KIV_EXHAUSTIVE_CRASH=1.
inline int killed_call_limit() {
  const char* exhaustive = std::getenv("KIV_EXHAUSTIVE_CRASH");
  return exhaustive != nullptr && std::string_view(exhaustive) == "1" ? kMaxKilledCalls : 3;
}

inline bool strace_can_trace() {
  auto probe = platform::run_captured({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=none", "true"},
                                      {}, {.timeout = std::chrono::seconds(10)});
  return probe && probe->status.exit_code == 0;
}

// Runs `--gtest_filter=<child_case>` of this binary with `env`, killed at the
// n-th `call`; true when the child printed `marker`, that is ran to its end.
inline bool run_killed_child(const std::string& child_case, const std::map<std::string, std::string>& env,
                             const std::string& call, int n, std::string_view marker) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  platform::SpawnOptions options;
  options.env_remove = {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE", "GTEST_OUTPUT"};
  for (const auto& [name, value] : env) options.env_set.emplace_back(name, value);
  auto run = platform::run_captured(
      {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
       "inject=" + call + ":signal=KILL:when=" + std::to_string(n), self, "--gtest_filter=" + child_case},
      options, {.timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(run) << run.error().display();
  if (!run) return true;
  EXPECT_FALSE(run->timed_out);
  return run->stdout_bytes.find(marker) != std::string::npos;
}

// A project folder kept as it is now, to put back before every run.
class PristineCopy {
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

}  // namespace kiv::runtime::testing
