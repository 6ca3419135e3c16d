// Runs of a test's own child mode that strace kills on entry to the N-th call
// of one kind (the call never runs), or that kill themselves right after they
// created their N-th new file and before a byte went into it, for the kill -9
// at every step tests of the writers; and the copy of a project each run
// starts from.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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

#include "platform/directory_files.hpp"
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

// The variable that makes a child kill itself at its N-th new file.
inline constexpr const char* kKillAtCreationVar = "KIV_CRASH_KILL_AT_CREATION";

namespace detail {

inline int creations_left = 0;
inline void count_creation() {
  if (--creations_left == 0) ::kill(::getpid(), SIGKILL);
}
// Set in every process of a test binary that includes this header, so that
// every child mode stops where its parent asks without a line of its own.
inline const bool creation_kill_armed = [] {
  const char* n = std::getenv(kKillAtCreationVar);
  if (n == nullptr) return false;
  creations_left = std::atoi(n);
  platform::set_file_creation_hook_for_testing(&count_creation);
  return true;
}();

}  // namespace detail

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

// Runs `child_test` under strace, killed on its first `write` into the file at
// `path` (the call never runs), with `env` set; true when the child ran to its
// end. Where a writer publishes `path` whole, nothing ever writes into that
// name and the run ends.
inline bool run_killed_writing(const std::string& child_test, const std::filesystem::path& path,
                               CrashEnv env) {
  auto run = platform::run_captured(
      {"strace", "-f", "-qq", "-o", "/dev/null", "-P", path.string(), "-e", "trace=write", "-e",
       "inject=write:signal=KILL:when=1", self_binary(), "--gtest_filter=" + child_test},
      child_options(std::move(env)), {.timeout = std::chrono::seconds(120)});
  EXPECT_TRUE(run) << run.error().display();
  if (!run) return true;
  EXPECT_FALSE(run->timed_out);
  return run->stdout_bytes.find(kCrashResultMarker) != std::string::npos;
}

// Runs `child_test`, which kills itself right after creating its n-th new
// file, with `env` set; true when the child ran to its end.
inline bool run_killed_at_creation(const std::string& child_test, int n, CrashEnv env) {
  env.emplace_back(kKillAtCreationVar, std::to_string(n));
  auto run = platform::run_captured({self_binary(), "--gtest_filter=" + child_test},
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

// One write road under the kill loop: the child mode that runs it, and what
// the state every killed run leaves must satisfy.
struct CrashRoad {
  std::string child_test;
  CrashEnv env;
  // The state the run left, before anything else touches it: every document
  // at its old or its new bytes, the store whole.
  std::function<void(const std::string& run)> check;
  // The road's own recover of that state (or, where the run left nothing to
  // recover, the same request again): a success when it finished or reported
  // a terminal state.
  std::function<::testing::AssertionResult(const std::string& run)> recover;
  // A new write to the same source after the recover: a success when it succeeded.
  std::function<::testing::AssertionResult(const std::string& run)> write_again;
  // A writer that only creates new files is not held to a rename.
  bool renames = true;
  // Nor is a writer that creates no file through the platform layer held to a stop after one.
  bool creates = true;
};

// The kill loop of a writer: from `pristine` each time, the child runs killed
// on entry to its N-th call of one kind, for each kind and N = 1, 2, ...
// until a run ends, and then killed right after it created its N-th new file,
// N = 1, 2, ... until a run ends; after every run `check`, `recover` and
// `write_again` judge and finish the state it left. One uninterrupted run
// first counts the calls, so a kind the writer never makes costs no run of
// its own: that run already ended without one.
inline void kill_at_every_step(const ProjectCopy& pristine, const CrashRoad& road) {
  auto judge = [&](const std::string& run) {
    SCOPED_TRACE(run);
    road.check(run);
    if (::testing::Test::HasFailure()) return;
    if (road.recover) {
      EXPECT_TRUE(road.recover(run)) << "the recover neither finished nor ended what was left";
    }
    if (road.write_again) {
      EXPECT_TRUE(road.write_again(run)) << "a new write after the recover";
    }
  };
  pristine.restore();
  const std::map<std::string, int> counts = count_crash_calls(road.child_test, road.env);
  // Every writer flushes, and most rename; a count without them has lost its summary.
  auto count = [&](const char* call) { return counts.contains(call) ? counts.at(call) : 0; };
  EXPECT_GT(count("fsync"), 0);
  if (road.renames) {
    EXPECT_GT(count("rename") + count("renameat") + count("renameat2"), 0);
  }
  judge("an uninterrupted run");
  // The first run that fails ends the loop: what follows would only repeat it.
  if (::testing::Test::HasFailure()) return;
  for (const char* call : kCrashCalls) {
    if (count(call) == 0) continue;
    for (int n = 1;; ++n) {
      ASSERT_LE(n, kMaxCrashCalls) << call;
      pristine.restore();
      const bool ended = run_killed(road.child_test, call, n, road.env);
      judge(std::string("killed at ") + call + " #" + std::to_string(n));
      // The kind was counted, so its first call must have been reached and killed.
      if (ended) {
        EXPECT_GT(n, 1) << call << " was never interrupted";
      }
      if (ended || ::testing::Test::HasFailure()) break;
    }
    if (::testing::Test::HasFailure()) return;
  }
  for (int n = 1;; ++n) {
    ASSERT_LE(n, kMaxCrashCalls) << "new files";
    pristine.restore();
    const bool ended = run_killed_at_creation(road.child_test, n, road.env);
    judge("killed after creating new file #" + std::to_string(n));
    if (ended && road.creates) {
      EXPECT_GT(n, 1) << "no new file was ever created, so none was interrupted";
    }
    if (ended || ::testing::Test::HasFailure()) break;
  }
}

// The loop above for a writer whose `check` judges and finishes in one.
inline void kill_at_every_step(const ProjectCopy& pristine, const std::string& child_test,
                               const CrashEnv& env, const std::function<void(const std::string&)>& check,
                               bool renames = true) {
  kill_at_every_step(
      pristine,
      CrashRoad{.child_test = child_test, .env = env, .check = check, .renames = renames, .creates = false});
}

}  // namespace kiv::runtime::testing
